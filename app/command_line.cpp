/*
 * Parses the server's arguments against one table, kOptions, which read_command_line and
 * print_usage both walk, so a new entry is accepted and listed at once. Each option with a value
 * is written into the caller's Options through its member pointer. An option with a null field is
 * accepted only as the sole argument. Every failure prints one line on `errors` and returns
 * kUsageError.
 */
#include "app/command_line.h"

#include <string_view>

#include "net/protocol.h"

namespace {

struct Option {
  std::string_view name;
  std::string_view value;  // Shown in the usage; empty for an option without a value.
  std::string_view help;
  // read_command_line writes the option's value through this member pointer into the caller's
  // Options.
  std::string Options::*field;  // Null for --help and --version.
};

constexpr Option kOptions[] = {
    {"--control", "PATH",
     "listen for skelvoctl at PATH (default: $RUNTIME_DIRECTORY/control, else none)",
     &Options::control},
    {"--state", "DIR", "keep the bans in DIR/bans (default: $STATE_DIRECTORY, else in memory)",
     &Options::state},
    {"--help", "", "print this help and exit", nullptr},
    {"--version", "", "print the version and exit", nullptr},
};

const Option* find_option(std::string_view name) {
  for (const Option& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

Command usage_error(std::ostream& errors, std::string_view what, std::string_view argument) {
  errors << "skelvoserv: " << what << ": " << argument << '\n';
  return Command::kUsageError;
}

}  // namespace

Command read_command_line(int argc, char** argv, Options* options, std::ostream& errors) {
  // With any other argument beside them, --help and --version reach the loop and fail there as
  // "only alone".
  if (argc == 2 && std::string_view(argv[1]) == "--help") return Command::kHelp;
  if (argc == 2 && std::string_view(argv[1]) == "--version") return Command::kVersion;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const Option* option = find_option(argument);
    if (option == nullptr) return usage_error(errors, "unexpected argument", argument);
    if (option->field == nullptr) return usage_error(errors, "only alone", argument);
    // An empty value is refused, so an empty field keeps meaning "not given" and the duplicate
    // check below holds.
    if (i + 1 == argc || argv[i + 1][0] == '\0')
      return usage_error(errors, "missing value", argument);
    std::string& value = options->*(option->field);
    if (!value.empty()) return usage_error(errors, "given twice", argument);
    // The ++i consumes the value, so "--state /var/x" takes two arguments and /var/x is never
    // looked up as an option.
    value = argv[++i];
  }
  return Command::kRun;
}

void print_usage(std::ostream& out) {
  out << "Usage: skelvoserv [--control PATH] [--state DIR] | --help | --version\n"
         "Runs the dedicated Skelvo server on UDP port "
      << NETWORK_PORT
      << ", logging to standard output, until\n"
         "Escape is pressed on its terminal or SIGINT or SIGTERM arrives.\n";
  for (const Option& option : kOptions) {
    std::string left = "  " + std::string(option.name);
    if (!option.value.empty()) left += " " + std::string(option.value);
    // Pads to column 18, else one space: "  --control PATH" has 16 characters and gets 2 spaces, "
    // --version" has 11 and gets 7.
    out << left << std::string(left.size() < 18 ? 18 - left.size() : 1, ' ') << option.help << '\n';
  }
}
