// skelvoctl's parts: its command line and one conversation with a server's control socket. The
// commands and their arguments are the server's own table. Any thread; no state shared.

#ifndef CTL_CONTROL_CLIENT_H_
#define CTL_CONTROL_CLIENT_H_

#include <string>
#include <vector>

// Where the unit's server listens.
inline constexpr char kDefaultControlSocket[] = "/run/skelvoserv/control";

struct CtlArguments {
  std::string socket = kDefaultControlSocket;
  std::string line;  // The command line to send, without its newline.
  bool help = false;
};

// Reads "[--socket PATH] COMMAND [ARGUMENT...] [--json]". Returns "" or the usage error.
std::string read_ctl_arguments(int argc, char** argv, CtlArguments* arguments);
void print_ctl_usage(std::ostream& out);

struct ControlReply {
  bool reached = false;           // False: no answer; `failure` says why.
  std::vector<std::string> body;  // The answer's lines, prefix taken off.
  std::string refusal;            // Empty when the server carried the command out.
  std::string failure;
};

// Sends one command line and reads its answer, waiting at most `timeout_ms` in all.
ControlReply ask_server(const std::string& socket, const std::string& line, int timeout_ms);

#endif  // CTL_CONTROL_CLIENT_H_
