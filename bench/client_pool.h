// The benchmark's clients: one ENet host with one peer each, all driven from the calling thread.
// A pass services every host whose socket has something to read, and every host once a
// millisecond so that ENet's acknowledgements, retransmissions and pings keep going. Every
// received packet is handed to the current handler and then destroyed: nothing piles up.

#ifndef BENCH_CLIENT_POOL_H_
#define BENCH_CLIENT_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <enet/enet.h>

using Clock = std::chrono::steady_clock;

// What one client has learnt of its connection and of the server's control messages.
struct BenchClient {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false;
  bool lost = false;  // Disconnected after having been connected, or never connected.
  int number = -1;    // Player number; on the floor, the client's index.
  int room = -1;      // Room of the last SKELNET_ROOM_CHANGE; -1 before any.
  Clock::time_point last_receive{};
};

class ClientPool {
 public:
  using Handler = std::function<void(int client, const std::uint8_t* data, std::size_t length)>;

  // Creates `count` hosts (at most 127). ok() is false when a host could not be created.
  // Requires: enet_initialize() has succeeded.
  explicit ClientPool(int count);
  // Destroys the hosts without saying goodbye; the benchmark stops the other side anyway.
  ~ClientPool();

  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  bool ok() const { return ok_; }
  int size() const { return static_cast<int>(clients.size()); }
  BenchClient& operator[](int i) { return clients[static_cast<std::size_t>(i)]; }
  int lost_count() const;
  // The local UDP ports of the clients' hosts.
  std::vector<std::uint16_t> ports() const;

  // Every received message of every client goes here from now on.
  void set_handler(Handler handler) { on_message = std::move(handler); }

  // Connects every client to `address` on two channels and waits for all of them.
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
  void service(std::size_t i);
  void handle(std::size_t i, const ENetEvent& event);
  void sweep_when_due();
  void poll_sockets(int wait_ms);

  std::vector<BenchClient> clients;
  Handler on_message;
  int epoll_fd = -1;
  Clock::time_point last_sweep{};
  bool ok_ = true;
};

#endif  // BENCH_CLIENT_POOL_H_
