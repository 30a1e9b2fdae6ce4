/*
 * Forwards UDP datagrams between clients and a server while injecting faults. pump() reads client
 * datagrams from the listener, giving each client address a Route with its own upstream socket,
 * then reads each upstream for the server's replies. Every datagram goes through pass_on(), which
 * draws one number to choose drop, duplicate, delay, reorder or a plain send. Held datagrams wait
 * in `held` until release_due() sends the ones past due, or release_followers() sends reorders
 * after the next datagram of their route and direction. Routes are checked for idleness about once
 * a second and closed after 40 quiet seconds.
 */
#include "testkit/lossy_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/loopback_sockaddr.h"

namespace {

// A route without a datagram either way for this long belongs to a client that is gone: even a
// server still resending to a dead peer gives up well before.
constexpr auto kRouteIdle = std::chrono::seconds(40);

// A full room bursts; the default buffer would add losses of its own.
constexpr int kBufferBytes = 4 << 20;

// A non-blocking UDP socket bound to a free port of 127.0.0.1; -1 on failure.
int open_socket() {
  // Non-blocking, so the receive loops end when a socket runs empty instead of stalling pump().
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Failures of these requests are ignored; the socket then keeps its default buffers.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  const sockaddr_in any_port = loopback_sockaddr(0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint64_t key_of(const sockaddr_in& address) {
  return std::uint64_t{ntohl(address.sin_addr.s_addr)} << 16 | ntohs(address.sin_port);
}

// One datagram if the socket holds one; false when it holds none.
bool receive(int fd, Bytes& data, sockaddr_in& from) {
  // 65536 bytes covers any IPv4 UDP datagram; the buffer is then shrunk to the received length.
  data.resize(65536);
  socklen_t length = sizeof from;
  const ssize_t count =
      recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  // An empty non-blocking socket returns -1 here, which ends the caller's loop.
  if (count < 0) return false;
  data.resize(static_cast<std::size_t>(count));
  return true;
}

}  // namespace

LossyProxy::LossyProxy(std::uint16_t server_port, LossShares shares, std::uint32_t seed)
    : shares(shares), random(seed), server(loopback_sockaddr(server_port)) {
  listener = open_socket();
  // On failure listener stays -1, so ok() is false, pump() and start() do nothing, and port() is
  // 0.
  if (listener < 0) return;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  own_port = ntohs(bound.sin_port);
}

LossyProxy::~LossyProxy() {
  stop();
  // After stop(), no thread touches routes any more.
  for (auto& [key, route] : routes) close(route.upstream);
  if (listener >= 0) close(listener);
}

std::vector<int> LossyProxy::sockets() const {
  std::vector<int> fds;
  if (listener >= 0) fds.push_back(listener);
  for (const auto& [key, route] : routes) fds.push_back(route.upstream);
  return fds;
}

void LossyProxy::start() {
  // A second start while running, or a start on a proxy that failed to open, is ignored.
  if (runner.joinable() || !ok()) return;
  stopping = false;
  runner = std::thread([this] {
    while (!stopping) {
      std::vector<pollfd> waits;
      for (int fd : sockets()) waits.push_back({fd, POLLIN, 0});
      // The result is ignored. The 1 ms timeout bounds each wait, so stopping is noticed and due
      // datagrams go out promptly. sockets() is rebuilt each round because routes come and go.
      poll(waits.data(), waits.size(), 1);
      pump();
    }
  });
}

void LossyProxy::stop() {
  if (!runner.joinable()) return;
  stopping = true;
  runner.join();
}

void LossyProxy::pump() {
  if (!ok()) return;
  const Clock::time_point now = Clock::now();
  read_from_clients(now);
  for (auto& [key, route] : routes) read_from_server(key, route, now);
  release_due(now);
  if (now - last_expiry > std::chrono::seconds(1)) expire_routes(now);
}

void LossyProxy::read_from_clients(Clock::time_point now) {
  Bytes data;
  sockaddr_in from{};
  while (receive(listener, data, from)) {
    const std::uint64_t key = key_of(from);
    // A new client beyond kMaxRoutes, or one whose upstream socket cannot open, has its datagram
    // discarded without any count.
    if (route_for(from, key, now) == nullptr) continue;
    pass_on(key, false, std::move(data), now);
  }
}

void LossyProxy::read_from_server(std::uint64_t key, Route& route, Clock::time_point now) {
  Bytes data;
  sockaddr_in from{};
  while (receive(route.upstream, data, from)) {
    // Only the server may speak to an upstream socket.
    if (from.sin_port != server.sin_port || from.sin_addr.s_addr != server.sin_addr.s_addr)
      continue;
    // Server traffic keeps a route alive, just as client traffic does.
    route.last_traffic = now;
    pass_on(key, true, std::move(data), now);
  }
}

LossyProxy::Route* LossyProxy::route_for(const sockaddr_in& client, std::uint64_t key,
                                         Clock::time_point now) {
  auto found = routes.find(key);
  if (found == routes.end()) {
    if (routes.size() >= kMaxRoutes) return nullptr;
    const int upstream = open_socket();
    if (upstream < 0) return nullptr;
    found = routes.emplace(key, Route{upstream, client, now}).first;
    ++tally.routes;
  }
  found->second.last_traffic = now;
  return &found->second;
}

void LossyProxy::pass_on(std::uint64_t key, bool to_client, Bytes data, Clock::time_point now) {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  // One roll in [0,1) walks through the shares in turn. With drop 0.1 and duplicate 0.05, a roll
  // of 0.12 becomes 0.02 (not dropped) and then -0.03, so the datagram is duplicated. With the
  // shares summing to at most 1, the rest pass unchanged.
  double roll = share(random);
  if ((roll -= shares.drop) < 0) {
    ++tally.dropped;
    return;
  }
  if ((roll -= shares.duplicate) < 0) {
    ++tally.duplicated;
    // The copy is held for 0 to 20 ms, and the original still goes out below, since there is no
    // return here.
    hold(key, to_client, data, now + std::chrono::milliseconds(millis(0, 20)), false);
  } else if ((roll -= shares.delay) < 0) {
    ++tally.delayed;
    hold(key, to_client, std::move(data), now + std::chrono::milliseconds(millis(3, 50)), false);
    return;
  } else if ((roll -= shares.reorder) < 0) {
    ++tally.reordered;
    // Released after the route's next datagram, or after a while on a quiet route.
    hold(key, to_client, std::move(data), now + std::chrono::milliseconds(20), true);
    return;
  }
  // Sending first and then releasing reorders of the same route and direction puts the held
  // datagrams behind this one.
  send(key, to_client, data);
  release_followers(key, to_client);
}

void LossyProxy::hold(std::uint64_t key, bool to_client, Bytes data, Clock::time_point due,
                      bool until_next) {
  // Bounded memory: when too much is held back, the fault is skipped and the datagram goes now.
  if (held.size() >= kMaxHeld) {
    send(key, to_client, data);
    return;
  }
  held.push_back({due, key, to_client, until_next, std::move(data)});
}

void LossyProxy::send(std::uint64_t key, bool to_client, const Bytes& data) {
  const auto found = routes.find(key);
  // A route can expire while its datagram is held; the datagram is then lost without a count.
  if (found == routes.end()) return;
  const Route& route = found->second;
  // Replies leave from the listener, so a client hears from the port it sent to. Requests leave
  // from the route's own upstream socket, so the server sees one peer per client.
  const int fd = to_client ? listener : route.upstream;
  const sockaddr_in& to = to_client ? route.client : server;
  // A full socket buffer loses the datagram, as a network would.
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Counted even if sendto() fails.
  ++tally.forwarded;
}

void LossyProxy::release_due(Clock::time_point now) {
  if (held.empty()) return;
  // stable_partition keeps items not yet due in front and moves due ones to the end, each group in
  // its original order, so released datagrams go out in the order they were held.
  const auto due = std::stable_partition(held.begin(), held.end(),
                                         [&](const Held& item) { return item.due > now; });
  std::vector<Held> going(std::make_move_iterator(due), std::make_move_iterator(held.end()));
  held.erase(due, held.end());
  for (const Held& item : going) send(item.route, item.to_client, item.data);
}

void LossyProxy::release_followers(std::uint64_t key, bool to_client) {
  const auto stays = [&](const Held& item) {
    return !(item.until_next && item.route == key && item.to_client == to_client);
  };
  const auto going_from = std::stable_partition(held.begin(), held.end(), stays);
  if (going_from == held.end()) return;
  std::vector<Held> going(std::make_move_iterator(going_from), std::make_move_iterator(held.end()));
  held.erase(going_from, held.end());
  for (const Held& item : going) send(item.route, item.to_client, item.data);
}

void LossyProxy::expire_routes(Clock::time_point now) {
  last_expiry = now;
  for (auto route = routes.begin(); route != routes.end();) {
    if (now - route->second.last_traffic < kRouteIdle) {
      ++route;
      continue;
    }
    close(route->second.upstream);
    // The upstream socket closes with the route, and its held datagrams are lost when they fall
    // due.
    route = routes.erase(route);
  }
}

int LossyProxy::millis(int low, int high) {
  // Both bounds are inclusive: millis(3, 50) yields 3 to 50 ms.
  return std::uniform_int_distribution<int>(low, high)(random);
}
