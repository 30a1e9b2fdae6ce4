// The program's command line: options read from one table, or --help or --version alone.

#ifndef APP_COMMAND_LINE_H_
#define APP_COMMAND_LINE_H_

#include <ostream>
#include <string>

enum class Command { kRun, kHelp, kVersion, kUsageError };

// What the options set; empty: not given.
struct Options {
  std::string control;  // The control socket's path.
  std::string state;    // The directory that keeps the bans.
};

// What the arguments ask for, with the options in `options`. An unknown option, one without its
// value, one given twice, an argument that is no option, or --help or --version with anything
// else is a usage error, which is reported on `errors`.
Command read_command_line(int argc, char** argv, Options* options, std::ostream& errors);

// The short usage text.
void print_usage(std::ostream& out);

#endif  // APP_COMMAND_LINE_H_
