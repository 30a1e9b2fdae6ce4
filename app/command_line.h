// The program's command line: nothing to run the server, or one of --help and --version.

#ifndef APP_COMMAND_LINE_H_
#define APP_COMMAND_LINE_H_

#include <ostream>

enum class Command { kRun, kHelp, kVersion, kUsageError };

// What the arguments ask for. Anything but no argument or exactly one of the two options is a
// usage error, which is reported on `errors`.
Command read_command_line(int argc, char** argv, std::ostream& errors);

// The short usage text.
void print_usage(std::ostream& out);

#endif  // APP_COMMAND_LINE_H_
