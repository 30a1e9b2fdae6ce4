#include "bench/client_pool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace {

// How often every host is serviced, whether or not its socket is readable.
constexpr auto kSweepInterval = std::chrono::milliseconds(1);
constexpr std::size_t kChannels = 2;

}  // namespace

ClientPool::ClientPool(int count) {
  epoll_fd = epoll_create1(0);
  ok_ = epoll_fd >= 0 && count > 0 && count <= 127;
  for (int i = 0; ok_ && i < count; ++i) {
    BenchClient client;
    client.host = enet_host_create(nullptr, 1, kChannels, 0, 0);
    if (client.host == nullptr) {
      ok_ = false;
      break;
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = clients.size();
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client.host->socket, &watch);
    clients.push_back(client);
  }
}

ClientPool::~ClientPool() {
  for (BenchClient& client : clients) enet_host_destroy(client.host);
  if (epoll_fd >= 0) close(epoll_fd);
}

int ClientPool::lost_count() const {
  return static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const BenchClient& c) { return c.lost; }));
}

std::vector<std::uint16_t> ClientPool::ports() const {
  std::vector<std::uint16_t> result;
  for (const BenchClient& client : clients) {
    ENetAddress address{};
    enet_socket_get_address(client.host->socket, &address);
    result.push_back(address.port);
  }
  return result;
}

bool ClientPool::connect_all(const ENetAddress& address, Clock::time_point deadline) {
  for (BenchClient& client : clients) {
    client.peer = enet_host_connect(client.host, &address, kChannels, 0);
    if (client.peer == nullptr) client.lost = true;
  }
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
  ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
  if (enet_peer_send(c.peer, 0, packet) != 0) enet_packet_destroy(packet);
  enet_host_flush(c.host);
}

void ClientPool::service(std::size_t i) {
  ENetEvent event;
  // One service call reads what the socket holds and sends the acknowledgements; the events
  // it queued need no further system calls. Anything newer shows up in the next poll.
  if (enet_host_service(clients[i].host, &event, 0) <= 0) return;
  do {
    handle(i, event);
  } while (enet_host_check_events(clients[i].host, &event) > 0);
}

void ClientPool::handle(std::size_t i, const ENetEvent& event) {
  BenchClient& client = clients[i];
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
      client.connected = true;
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      client.connected = false;
      client.lost = true;
      break;
    case ENET_EVENT_TYPE_RECEIVE:
      client.last_receive = Clock::now();
      if (on_message) on_message(static_cast<int>(i), event.packet->data, event.packet->dataLength);
      enet_packet_destroy(event.packet);
      break;
    case ENET_EVENT_TYPE_NONE:
      break;
  }
}

void ClientPool::sweep_when_due() {
  const auto now = Clock::now();
  if (now - last_sweep < kSweepInterval) return;
  last_sweep = now;
  for (std::size_t i = 0; i < clients.size(); ++i) service(i);
}

void ClientPool::poll_sockets(int wait_ms) {
  epoll_event ready[128];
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
        if (now - start < quiet) return false;
        return std::all_of(clients.begin(), clients.end(),
                           [&](const BenchClient& c) { return now - c.last_receive >= quiet; });
      },
      deadline);
}
