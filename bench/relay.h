// A relay under test, started afresh for every measurement so that no run inherits another's
// memory or sockets: the real server binary on its fixed port, or the floor on any free port.

#ifndef BENCH_RELAY_H_
#define BENCH_RELAY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "bench/client_pool.h"
#include "testkit/child_process.h"

enum class RelayKind { kServer, kFloor };

class Relay {
 public:
  // The port that the server binary always listens on.
  static constexpr std::uint16_t kServerPort = NETWORK_PORT;

  // The server gets `arguments` on its command line.
  Relay(RelayKind kind, std::string binary, std::string log_path,
        std::vector<std::string> arguments = {});
  ~Relay() { stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the program and waits until it listens. On failure `error` says why.
  bool start(std::string* error);
  // Brings the pool's clients into one room of this relay.
  bool join(ClientPool& pool, Clock::time_point deadline, std::string* error);
  // Connects the pool's clients in one burst; see burst_server().
  bool burst(ClientPool& pool, Clock::time_point deadline, double* seconds, std::string* error);
  // Asks the program to end, and ends it when it does not.
  void stop();

  pid_t pid() const { return process ? process->pid() : -1; }
  ENetAddress address() const;
  std::uint16_t port() const { return port_; }
  bool running() const { return process && process->running(); }

 private:
  bool start_server(std::string* error);
  bool start_floor(std::string* error);

  const RelayKind kind;
  const std::string binary;
  const std::string log_path;
  const std::vector<std::string> arguments;
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port_ = 0;
};

#endif  // BENCH_RELAY_H_
