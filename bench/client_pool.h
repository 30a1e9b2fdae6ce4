// The benchmark's clients, the client library's of either dialect (client/enet_client.h,
// client/legacy_client.h), all driven from the calling thread. A pass services every client
// whose socket has something to read, and every client once a millisecond so that
// acknowledgements, retransmissions and pings keep going. Every received message is handed to the
// current handler and then dropped: nothing piles up.

#ifndef BENCH_CLIENT_POOL_H_
#define BENCH_CLIENT_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <enet/enet.h>

#include "client/client.h"

using Clock = std::chrono::steady_clock;

// What one client has learnt of its connection and of the server's control messages.
struct BenchClient {
  std::unique_ptr<Client> client;  // From connect_all() on.
  bool speaks_1_2 = false;
  bool connected = false;
  bool lost = false;  // Disconnected after having been connected, or never connected.
  int number = -1;    // Player number; on the floor, the client's index.
  int room = -1;      // Room of the last SKELNET_ROOM_CHANGE; -1 before any.
  Clock::time_point last_receive{};
};

class ClientPool {
 public:
  using Handler = std::function<void(int client, const std::uint8_t* data, std::size_t length)>;

  // Makes room for `count` clients (at most 127), of which the first `count_1_2` will speak
  // ENet 1.2 and the others ENet 1.3. ok() is false when that cannot be.
  // Requires: enet_initialize() has succeeded.
  explicit ClientPool(int count, int count_1_2 = 0);
  // Destroys the clients without saying goodbye; the benchmark stops the other side anyway.
  ~ClientPool();

  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  bool ok() const { return ok_; }
  int size() const { return static_cast<int>(clients.size()); }
  BenchClient& operator[](int i) { return clients[static_cast<std::size_t>(i)]; }
  int lost_count() const;
  // The local UDP ports of the clients, once connect_all() has made them.
  std::vector<std::uint16_t> ports() const;

  // Every received message of every client goes here from now on.
  void set_handler(Handler handler) { on_message = std::move(handler); }

  // Connects every client to `address` on two channels and waits for all of them. 1.2 clients
  // always go to 127.0.0.1, on the port of `address`.
  bool connect_all(const ENetAddress& address, Clock::time_point deadline);
  // Queues a reliable message on channel 0 and sends it at once.
  void send(int client, const std::uint8_t* data, std::size_t length);

  // One pass without waiting.
  void pump();
  // One pass that first waits up to `wait_ms` for a readable socket; for idle phases.
  void pump_waiting(int wait_ms);
  // Busy passes until `done` holds or the deadline passes; says whether `done` held.
  bool pump_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Passes until no client has received anything for `quiet`; false at the deadline.
  bool settle(Clock::duration quiet, Clock::time_point deadline);

 private:
  // A new client for entry `i` towards `address`, connecting; it hands its messages on.
  std::unique_ptr<Client> make_client(std::size_t i, const ENetAddress& address);
  void watch(ENetSocket socket, std::size_t i);
  void service(std::size_t i);
  void sweep_when_due();
  void poll_sockets(int wait_ms);

  std::vector<BenchClient> clients;
  Handler on_message;
  int epoll_fd = -1;
  Clock::time_point last_sweep{};
  bool ok_ = true;
};

#endif  // BENCH_CLIENT_POOL_H_
