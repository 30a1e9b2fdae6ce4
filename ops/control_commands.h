// What the control socket's commands do: each takes the words of one command line and gives the
// answer's lines. Main thread, with the server it acts on.

#ifndef OPS_CONTROL_COMMANDS_H_
#define OPS_CONTROL_COMMANDS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/ban_file.h"
#include "server/net_server.h"

struct ControlAnswer {
  std::vector<std::string> lines;  // Without control characters.
  std::string refusal;             // Empty when the command was carried out.
};

// The state the commands need besides the server. Requires: everything outlives the commands.
struct ControlContext {
  NetServer& server;
  BanKeeper& keeper;
  std::string version;                          // The server's own.
  std::chrono::steady_clock::time_point start;  // Of the server.
  std::chrono::steady_clock::time_point now;
  std::int64_t wall_now;  // Seconds since the epoch.
};

// Carries out one command line (without its newline).
ControlAnswer run_control_command(std::string_view line, ControlContext& context);

#endif  // OPS_CONTROL_COMMANDS_H_
