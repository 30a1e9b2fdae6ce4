/*
 * Holds one BenchClient per benchmark client and drives all of them from the caller's thread.
 * connect_all() builds each client, adds its socket to an epoll set keyed by the client's index,
 * and then pumps until every entry is connected or lost. Each pass services the clients that epoll
 * reports readable and, at most once per kSweepInterval, every client. service() turns the
 * library's connected and disconnected flags into the entry's state. Each message passes through a
 * per-client callback that stamps `last_receive`, which settle() uses to detect quiet, and then
 * reaches the pool-wide handler.
 */
#include "bench/client_pool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "client/enet_client.h"
#include "client/legacy_client.h"
#include "net/protocol.h"

namespace {

// How often every host is serviced, whether or not its socket is readable.
constexpr auto kSweepInterval = std::chrono::milliseconds(1);
// Only EnetClient takes a channel count; legacy clients are built without one.
constexpr std::size_t kChannels = 2;
// 1.2 clients name their connection in every datagram; any distinct numbers do.
constexpr std::uint32_t kFirstSession = 0x5E1F0000;

}  // namespace

ClientPool::ClientPool(int count, int count_1_2) {
  epoll_fd = epoll_create1(0);
  // On an epoll failure, or a count outside 1..NETWORK_PLAYERS_MAX, no entries are made and size()
  // is 0.
  ok_ = epoll_fd >= 0 && count > 0 && count <= NETWORK_PLAYERS_MAX;
  for (int i = 0; ok_ && i < count; ++i) {
    BenchClient client;
    // For example, count 10 with count_1_2 3 makes indices 0 to 2 legacy and 3 to 9 ENet 1.3.
    client.speaks_1_2 = i < count_1_2;
    clients.push_back(std::move(client));
  }
}

ClientPool::~ClientPool() {
  if (epoll_fd >= 0) close(epoll_fd);
}

int ClientPool::lost_count() const {
  return static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const BenchClient& c) { return c.lost; }));
}

std::vector<std::uint16_t> ClientPool::ports() const {
  std::vector<std::uint16_t> result;
  for (const BenchClient& client : clients) {
    // Entries without a client or an open socket are skipped, so the result can be shorter than
    // size() and its positions need not match client indices.
    if (!client.client || client.client->socket_handle() == ENET_SOCKET_NULL) continue;
    ENetAddress address{};
    enet_socket_get_address(client.client->socket_handle(), &address);
    result.push_back(address.port);
  }
  return result;
}

std::unique_ptr<Client> ClientPool::make_client(std::size_t i, const ENetAddress& address) {
  std::unique_ptr<Client> client;
  if (clients[i].speaks_1_2) {
    auto legacy =
        std::make_unique<LegacyClient>(address.port, kFirstSession + static_cast<std::uint32_t>(i));
    // connect() is tried only on a socket that opened; otherwise connect_all() marks the entry
    // lost.
    if (legacy->socket_handle() != ENET_SOCKET_NULL) legacy->connect();
    client = std::move(legacy);
  } else {
    client = std::make_unique<EnetClient>(address, kChannels);
  }
  // The callback captures the index rather than a reference. `clients` is not resized after the
  // constructor, so the index stays valid.
  client->on_message = [this, i](const std::uint8_t* data, std::size_t length) {
    clients[i].last_receive = Clock::now();
    if (on_message) on_message(static_cast<int>(i), data, length);
  };
  return client;
}

bool ClientPool::connect_all(const ENetAddress& address, Clock::time_point deadline) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    BenchClient& client = clients[i];
    client.client = make_client(i, address);
    // A client that failed at once is marked lost and never watched. That alone makes
    // connect_all() return false, even if every other client connects.
    if (client.client->disconnected || client.client->socket_handle() == ENET_SOCKET_NULL) {
      client.lost = true;
      continue;
    }
    watch(client.client->socket_handle(), i);
  }
  // pump_until() returning true only means each entry is either connected or lost, hence the
  // separate lost_count() check.
  return pump_until(
             [this] {
               return std::all_of(clients.begin(), clients.end(),
                                  [](const BenchClient& c) { return c.connected || c.lost; });
             },
             deadline) &&
         lost_count() == 0;
}

void ClientPool::send(int client, const std::uint8_t* data, std::size_t length) {
  BenchClient& c = clients[static_cast<std::size_t>(client)];
  if (!c.client) return;
  c.client->send(Bytes(data, data + length));
  c.client->flush();
}

void ClientPool::watch(ENetSocket socket, std::size_t i) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  // The index is stored rather than a pointer, so poll_sockets() can go straight to the entry.
  watch.data.u64 = i;
  // The result is not checked. A socket that was not added is still serviced by the periodic
  // sweep.
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &watch);
}

void ClientPool::service(std::size_t i) {
  BenchClient& client = clients[i];
  if (!client.client) return;
  client.client->service();
  // A disconnect overrides connected, and nothing clears `lost` again.
  if (client.client->disconnected) {
    client.connected = false;
    client.lost = true;
  } else if (client.client->connected) {
    client.connected = true;
  }
}

void ClientPool::sweep_when_due() {
  const auto now = Clock::now();
  // `last_sweep` starts at the clock's epoch, so the first call always sweeps.
  if (now - last_sweep < kSweepInterval) return;
  last_sweep = now;
  for (std::size_t i = 0; i < clients.size(); ++i) service(i);
}

void ClientPool::poll_sockets(int wait_ms) {
  epoll_event ready[128];
  // At most 128 ready sockets per call. The others stay readable and come up on the next call or
  // in the sweep.
  const int count = epoll_wait(epoll_fd, ready, 128, wait_ms);
  for (int k = 0; k < count; ++k) service(static_cast<std::size_t>(ready[k].data.u64));
}

void ClientPool::pump() {
  poll_sockets(0);
  sweep_when_due();
}

void ClientPool::pump_waiting(int wait_ms) {
  poll_sockets(wait_ms);
  sweep_when_due();
}

bool ClientPool::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (unsigned pass = 0;; ++pass) {
    if (done()) return true;
    // Reading the clock on every pass would cost as much as the pass itself.
    if (pass % 64 == 0 && Clock::now() > deadline) return false;
    pump();
  }
}

bool ClientPool::settle(Clock::duration quiet, Clock::time_point deadline) {
  const auto start = Clock::now();
  return pump_until(
      [&] {
        const auto now = Clock::now();
        // Also requiring `quiet` since settle() began keeps it from returning at once when the
        // last receptions are already old. With a quiet of 200 ms, nothing returns true before 200
        // ms have passed.
        if (now - start < quiet) return false;
        return std::all_of(clients.begin(), clients.end(),
                           [&](const BenchClient& c) { return now - c.last_receive >= quiet; });
      },
      deadline);
}
