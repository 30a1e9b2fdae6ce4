#include "bench/client_pool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace {

// How often every host is serviced, whether or not its socket is readable.
constexpr auto kSweepInterval = std::chrono::milliseconds(1);
constexpr std::size_t kChannels = 2;
// 1.2 clients name their connection in every datagram; any distinct numbers do.
constexpr std::uint32_t kFirstSession = 0x5E1F0000;

}  // namespace

ClientPool::ClientPool(int count, int count_1_2) {
  epoll_fd = epoll_create1(0);
  ok_ = epoll_fd >= 0 && count > 0 && count <= 127;
  for (int i = 0; ok_ && i < count; ++i) {
    BenchClient client;
    // A 1.2 client needs the server's port for its socket; it comes with connect_all().
    client.speaks_1_2 = i < count_1_2;
    if (!client.speaks_1_2) {
      client.host = enet_host_create(nullptr, 1, kChannels, 0, 0);
      if (client.host == nullptr) {
        ok_ = false;
        break;
      }
      watch(client.host->socket, clients.size());
    }
    clients.push_back(std::move(client));
  }
}

ClientPool::~ClientPool() {
  for (BenchClient& client : clients) {
    if (client.host != nullptr) enet_host_destroy(client.host);
  }
  if (epoll_fd >= 0) close(epoll_fd);
}

int ClientPool::lost_count() const {
  return static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const BenchClient& c) { return c.lost; }));
}

std::vector<std::uint16_t> ClientPool::ports() const {
  std::vector<std::uint16_t> result;
  for (const BenchClient& client : clients) {
    if (client.legacy) {
      result.push_back(client.legacy->port());
    } else if (client.host != nullptr) {
      ENetAddress address{};
      enet_socket_get_address(client.host->socket, &address);
      result.push_back(address.port);
    }
  }
  return result;
}

bool ClientPool::connect_all(const ENetAddress& address, Clock::time_point deadline) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    BenchClient& client = clients[i];
    if (client.speaks_1_2) {
      client.legacy = std::make_unique<LegacyClient>(address.port,
                                                     kFirstSession + static_cast<std::uint32_t>(i));
      if (client.legacy->socket_handle() == ENET_SOCKET_NULL) {
        client.lost = true;
        continue;
      }
      watch(client.legacy->socket_handle(), i);
      client.legacy->connect();
      continue;
    }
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
  if (c.speaks_1_2) {
    // Sent at once, like the flush below.
    if (c.legacy) c.legacy->send(Bytes(data, data + length));
    return;
  }
  ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
  if (enet_peer_send(c.peer, 0, packet) != 0) enet_packet_destroy(packet);
  enet_host_flush(c.host);
}

void ClientPool::watch(ENetSocket socket, std::size_t i) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = i;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &watch);
}

void ClientPool::service(std::size_t i) {
  if (clients[i].speaks_1_2) {
    service_1_2(i);
    return;
  }
  ENetEvent event;
  // One service call reads what the socket holds and sends the acknowledgements; the events
  // it queued need no further system calls. Anything newer shows up in the next poll.
  if (enet_host_service(clients[i].host, &event, 0) <= 0) return;
  do {
    handle(i, event);
  } while (enet_host_check_events(clients[i].host, &event) > 0);
}

void ClientPool::service_1_2(std::size_t i) {
  BenchClient& client = clients[i];
  if (!client.legacy) return;
  LegacyClient& legacy = *client.legacy;
  // Reads the socket dry and acknowledges before anything is handed on, as ENet's service does.
  legacy.service();
  if (legacy.disconnected) {
    client.connected = false;
    client.lost = true;
  } else if (legacy.connected) {
    client.connected = true;
  }
  while (!legacy.inbox.empty()) {
    const Bytes message = std::move(legacy.inbox.front());
    legacy.inbox.pop_front();
    client.last_receive = Clock::now();
    if (on_message) on_message(static_cast<int>(i), message.data(), message.size());
  }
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
