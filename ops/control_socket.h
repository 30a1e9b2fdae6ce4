// The control socket: a Unix stream socket on which the operator's tools (skelvoctl) send
// commands. Only the server's own user and root may use it: the socket is mode 0600, and each
// connection's peer credentials are checked too. Served from the main loop and never blocking
// it: lines and connections are bounded, and a controller that stays silent or stops reading for
// kIdleMax is dropped. Main thread.

#ifndef OPS_CONTROL_SOCKET_H_
#define OPS_CONTROL_SOCKET_H_

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "ops/ban_file.h"
#include "server/net_server.h"

class ControlSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Bans that commands change are kept by `keeper`. Requires: `keeper` outlives the socket.
  ControlSocket(BanKeeper& keeper, std::string version, Clock::time_point start);
  // Closes every connection and removes the socket file.
  ~ControlSocket();

  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens at `path`; a socket file left there by a server that is gone is replaced. Returns ""
  // or what failed, such as another server listening there.
  std::string open(const std::string& path);
  bool is_open() const { return listener >= 0; }

  void add_waits(std::vector<pollfd>& waits) const;
  // Takes new connections, answers complete lines, sends what is pending, drops the idle.
  // Never waits.
  void after_pass(NetServer& server, Clock::time_point now);

  static constexpr std::size_t kConnectionsMax = 8;
  static constexpr std::chrono::seconds kIdleMax{5};

 private:
  struct Connection {
    int fd = -1;
    std::string in;   // Received, not yet a whole line.
    std::string out;  // Answers not yet sent; nothing more is read while it holds any.
    Clock::time_point last_progress;
    bool closing = false;  // Sends what it holds, then goes.
  };

  void accept_new(Clock::time_point now);
  // False once the connection should go.
  bool serve(Connection& connection, NetServer& server, Clock::time_point now);
  // Answers the first line of what was received, or refuses one too long and closes.
  void answer_line(Connection& connection, NetServer& server, Clock::time_point now);
  // Sends what it can; false when the connection broke.
  bool flush(Connection& connection, Clock::time_point now);

  BanKeeper& keeper;
  const std::string version;
  const Clock::time_point start;
  std::string path;
  int listener = -1;
  std::vector<Connection> connections;
};

#endif  // OPS_CONTROL_SOCKET_H_
