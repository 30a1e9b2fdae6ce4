/*
 * A Relay owns at most one child process, either the server binary or the floor. start picks a way
 * to launch it by kind. The server is awaited until its own socket holds the fixed port. The floor
 * is started with port 0, and its "port N" line is read back. join and burst pass the relay's
 * loopback address, built from port_, to the matching functions in join.h. start must succeed
 * before join or burst.
 */
#include "bench/relay.h"

#include <chrono>
#include <thread>
#include <utility>

#include "bench/join.h"
#include "client/wait.h"
#include "testkit/proc_stats.h"

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kPortWait = std::chrono::seconds(30);

}  // namespace

Relay::Relay(RelayKind kind, std::string binary, std::string log_path,
             std::vector<std::string> arguments)
    : kind(kind),
      binary(std::move(binary)),
      log_path(std::move(log_path)),
      arguments(std::move(arguments)) {}

bool Relay::start(std::string* error) {
  // Releases any earlier child first, so that a relay restarted for a new measurement holds only
  // the new process.
  process.reset();
  return kind == RelayKind::kServer ? start_server(error) : start_floor(error);
}

bool Relay::start_server(std::string* error) {
  // Anything else on the port would take our clients. Tests that run the binary hold it for
  // a moment; wait for them, but say so rather than measure anything else.
  wait_until([] { return udp_drops_on_port(kServerPort) < 0; },
             [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, kPortWait);
  // wait_until may give up after kPortWait, so this check, not the wait, decides the outcome.
  if (udp_drops_on_port(kServerPort) >= 0) {
    *error = "UDP port " + std::to_string(kServerPort) + " is in use by another program";
    return false;
  }
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process = std::make_unique<ChildProcess>(argv, ChildOptions{-1, log_path, false, {}});
  // Only the child's own socket counts: another program may have taken the port meanwhile.
  wait_until([&] { return !process->running() || udp_port_owned_by(process->pid(), kServerPort); },
             [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, kStartTimeout);
  // Fails both when the child has exited and when the timeout passed without its socket on the
  // port.
  if (!process->running() || !udp_port_owned_by(process->pid(), kServerPort)) {
    *error = binary + " did not start listening on port " + std::to_string(kServerPort) +
             " (log: " + log_path + ")";
    process.reset();
    return false;
  }
  // port_ is set only on success, so a failed start leaves the previous value.
  port_ = kServerPort;
  return true;
}

bool Relay::start_floor(std::string* error) {
  // Port 0 lets the floor bind any free port and print it.
  process = std::make_unique<ChildProcess>(std::vector<std::string>{binary, "0"},
                                           ChildOptions{-1, log_path, true, {}});
  // Waits up to kStartTimeout, converted to 10000 milliseconds, for the first line.
  const std::string line = process->read_line(static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout).count()));
  if (line.rfind("port ", 0) != 0) {
    *error = binary + " did not report its port (log: " + log_path + ")";
    process.reset();
    return false;
  }
  // substr(5) drops "port ", so "port 40123" gives 40123.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  return true;
}

void Relay::stop() {
  if (process) process->stop();
  // Also runs from the destructor, which is safe with no process because of the check above.
  process.reset();
}

ENetAddress Relay::address() const {
  ENetAddress address{};
  // Both relays are reached over loopback.
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port_;
  return address;
}

bool Relay::join(ClientPool& pool, Clock::time_point deadline, std::string* error) {
  return kind == RelayKind::kServer ? join_server_room(pool, address(), deadline, error)
                                    : join_floor(pool, address(), deadline, error);
}

bool Relay::burst(ClientPool& pool, Clock::time_point deadline, double* seconds,
                  std::string* error) {
  return kind == RelayKind::kServer ? burst_server(pool, address(), deadline, seconds, error)
                                    : burst_floor(pool, address(), deadline, seconds, error);
}
