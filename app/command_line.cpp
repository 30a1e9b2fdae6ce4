#include "app/command_line.h"

#include <string_view>

namespace {

Command usage_error(std::ostream& errors, std::string_view what, std::string_view argument) {
  errors << "skelvoserv: " << what << ": " << argument << '\n';
  return Command::kUsageError;
}

}  // namespace

Command read_command_line(int argc, char** argv, Options* options, std::ostream& errors) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") return Command::kHelp;
  if (argc == 2 && std::string_view(argv[1]) == "--version") return Command::kVersion;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "--version")
      return usage_error(errors, "only alone", argument);
    if (argument != "--metrics") return usage_error(errors, "unexpected argument", argument);
    if (i + 1 == argc || argv[i + 1][0] == '\0')
      return usage_error(errors, "missing value", argument);
    if (!options->metrics.empty()) return usage_error(errors, "given twice", argument);
    options->metrics = argv[++i];
  }
  return Command::kRun;
}

void print_usage(std::ostream& out) {
  out << "Usage: skelvoserv [--metrics ADDRESS:PORT] | --help | --version\n"
         "Runs the dedicated Skelvo server on UDP port 22934, logging to standard output, until\n"
         "Escape is pressed on its terminal or SIGINT or SIGTERM arrives.\n"
         "  --metrics ADDRESS:PORT  serve Prometheus metrics on /metrics there (off by default)\n"
         "  --help                  print this help and exit\n"
         "  --version               print the version and exit\n";
}
