// The control socket's conversation, shared by the server and skelvoctl. A controller sends one
// command per line; the server answers each with body lines, each starting with kBodyPrefix, then
// one line that is kOk or starts with kRefused and gives the reason. Answers hold no control
// characters but the newlines that end their lines.

#ifndef OPS_CONTROL_PROTOCOL_H_
#define OPS_CONTROL_PROTOCOL_H_

#include <cstddef>
#include <string_view>

inline constexpr std::string_view kBodyPrefix = "| ";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kRefused = "refused: ";
inline constexpr std::string_view kJsonFlag = "--json";
// The longest command line, its newline included.
inline constexpr std::size_t kControlLineMax = 256;

// The commands and the number of arguments each takes.
struct ControlCommand {
  std::string_view name;
  int least_arguments;
  int most_arguments;
  bool has_json;  // Takes --json.
  std::string_view usage;
};

inline constexpr ControlCommand kControlCommands[] = {
    {"status", 0, 0, true, "status [--json]"},
    {"players", 0, 0, true, "players [--json]"},
    {"kick", 1, 1, false, "kick NUMBER"},
    {"ban", 1, 2, false, "ban ADDRESS[/PREFIX] [DURATION]"},
    {"unban", 1, 1, false, "unban ADDRESS[/PREFIX]"},
    {"bans", 0, 0, true, "bans [--json]"},
    {"minimum-version", 0, 1, false, "minimum-version [VERSION|reset]"},
};

// The command of that name; null when there is none.
inline const ControlCommand* find_control_command(std::string_view name) {
  for (const ControlCommand& command : kControlCommands)
    if (command.name == name) return &command;
  return nullptr;
}

#endif  // OPS_CONTROL_PROTOCOL_H_
