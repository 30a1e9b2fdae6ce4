// One run of the probe against a server: connects with a client of the dialect asked for, goes
// through the steps the options ask for, prints what it learns and leaves. Every wait is bounded
// by the options' time-out, except --watch, which lasts until `stop` is set. Main thread; `stop`
// may be set from a signal handler.

#ifndef PROBE_SESSION_H_
#define PROBE_SESSION_H_

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "client/client.h"
#include "probe/options.h"

class ProbeSession {
 public:
  // Requires: enet_initialize() succeeded.
  ProbeSession(const ProbeOptions& options, std::ostream& out, std::ostream& errors,
               const std::atomic<bool>& stop);

  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  // Runs every step; the result is the process's exit status.
  ProbeExit run();

 private:
  using Clock = std::chrono::steady_clock;

  // The steps, in order; each false once the run has failed (see `failure`).
  bool connect();
  bool shake_hands();
  bool enter_lobby();
  bool move();
  bool chat();
  void watch();
  void leave();

  // The next message of one of `codes`, the others passed over, within the time-out; nothing
  // when the run failed meanwhile. `what` names it in the error.
  std::optional<Bytes> expect(std::initializer_list<std::uint8_t> codes, const char* what);
  // The next message before `deadline`, or nothing. Prints it when watching, answers a recheck
  // and ends the run on a refusal or a lost connection.
  std::optional<Bytes> next(Clock::time_point deadline);
  // Services the client, waiting on its socket at most until `deadline` (and a short while).
  void service_until(Clock::time_point deadline);
  void send_welcome();
  bool fail(ProbeExit exit, const std::string& why);
  Clock::time_point deadline() const { return Clock::now() + timeout; }

  const ProbeOptions& options;
  std::ostream& out;
  std::ostream& errors;
  const std::atomic<bool>& stop;
  const Clock::duration timeout;
  std::unique_ptr<Client> client;
  bool welcomed = false;  // Our welcome data went out, so rechecks are ours to answer.
  bool leaving = false;   // We asked to disconnect.
  ProbeExit failure = PROBE_OK;
};

#endif  // PROBE_SESSION_H_
