#include "app/command_line.h"

#include <string_view>

#include "net/protocol.h"

Command read_command_line(int argc, char** argv, std::ostream& errors) {
  if (argc <= 1) return Command::kRun;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") return Command::kHelp;
  if (argc == 2 && first == "--version") return Command::kVersion;
  const std::string_view wrong = first == "--help" || first == "--version" ? argv[2] : first;
  errors << "skelvoserv: unexpected argument: " << wrong << '\n';
  return Command::kUsageError;
}

void print_usage(std::ostream& out) {
  out << "Usage: skelvoserv [--help | --version]\n"
         "Runs the dedicated Skelvo server on UDP port "
      << NETWORK_PORT
      << ", logging to standard output, until\n"
         "Escape is pressed on its terminal or SIGINT or SIGTERM arrives.\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n";
}
