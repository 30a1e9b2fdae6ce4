// Tells systemd how the server is: ready once its port is bound, a status line with players,
// rooms and games at most once a second, the watchdog's keep-alive from the main loop when the
// unit asks for one, and the start of the orderly stop. Does nothing where systemd did not start
// the process (no NOTIFY_SOCKET). Main thread.

#ifndef OPS_SYSTEMD_NOTIFY_H_
#define OPS_SYSTEMD_NOTIFY_H_

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/net_server.h"

class SystemdNotify {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the watchdog's interval from the environment.
  SystemdNotify();

  SystemdNotify(const SystemdNotify&) = delete;
  SystemdNotify& operator=(const SystemdNotify&) = delete;

  // Requires: the server's port is bound.
  void ready();
  // Waits on nothing: the messages go out from after_pass().
  void add_waits(std::vector<pollfd>& /*waits*/) const {}
  // The status line when it changed and a second has passed; the watchdog's keep-alive at half
  // its interval. Never waits.
  void after_pass(const NetServer& server, Clock::time_point now);
  void stopping();

  static constexpr std::chrono::seconds kStatusInterval{1};

 private:
  std::chrono::microseconds watchdog{0};  // Zero: no watchdog.
  Clock::time_point last_status{};
  Clock::time_point last_watchdog{};
  std::string status;  // The last one sent.
};

#endif  // OPS_SYSTEMD_NOTIFY_H_
