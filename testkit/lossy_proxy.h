// A UDP proxy on 127.0.0.1 that makes loopback behave like a poor network: datagrams in both
// directions are dropped, duplicated, delayed or reordered, each with its own share, drawn from a
// seeded generator. Clients send to port(); each client address gets its own upstream socket
// towards the server, so the server sees one peer per client. Driven either by the caller's
// thread (pump() and sockets()) or by a thread of its own (start() and stop()), never both.

#ifndef TESTKIT_LOSSY_PROXY_H_
#define TESTKIT_LOSSY_PROXY_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "client/bytes.h"

// Each a share of all datagrams, 0 to 1; together at most 1.
struct LossShares {
  double drop = 0;
  double duplicate = 0;
  double delay = 0;
  double reorder = 0;

  // The same share for each of the four faults.
  static LossShares each(double share) { return {share, share, share, share}; }
};

class LossyProxy {
 public:
  struct Counts {
    std::uint64_t forwarded = 0;  // Datagrams that left the proxy, copies included.
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t delayed = 0;
    std::uint64_t reordered = 0;
    std::uint64_t routes = 0;  // Client addresses seen.
  };

  // Opens the listening socket on a free port of 127.0.0.1; ok() says whether that worked.
  LossyProxy(std::uint16_t server_port, LossShares shares, std::uint32_t seed);
  // Stops the thread if it runs and closes every socket.
  ~LossyProxy();

  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  bool ok() const { return listener >= 0; }
  std::uint16_t port() const { return own_port; }

  // Forwards what the sockets hold and what has come due. Never waits.
  void pump();
  // The sockets pump() reads, for a caller that polls them; valid until the next pump().
  std::vector<int> sockets() const;

  // Runs pump() on a thread of the proxy's own, waking at least once a millisecond.
  void start();
  void stop();

  // From the thread that pumps, or while no thread runs.
  void set_shares(LossShares new_shares) { shares = new_shares; }
  // Read it from the thread that pumps, or after stop().
  const Counts& counts() const { return tally; }

  static constexpr std::size_t kMaxHeld = 4096;   // Beyond it, datagrams are not held back.
  static constexpr std::size_t kMaxRoutes = 512;  // Beyond it, new clients are not served.

 private:
  using Clock = std::chrono::steady_clock;

  struct Route {
    int upstream = -1;  // Our socket towards the server for this client.
    sockaddr_in client{};
    Clock::time_point last_traffic;
  };

  // A datagram held back: until `due`, or for a reorder until the next one of its route and
  // direction has gone out.
  struct Held {
    Clock::time_point due;
    std::uint64_t route;
    bool to_client;
    bool until_next;
    Bytes data;
  };

  void read_from_clients(Clock::time_point now);
  void read_from_server(std::uint64_t key, Route& route, Clock::time_point now);
  void pass_on(std::uint64_t key, bool to_client, Bytes data, Clock::time_point now);
  void hold(std::uint64_t key, bool to_client, Bytes data, Clock::time_point due, bool until_next);
  void send(std::uint64_t key, bool to_client, const Bytes& data);
  void release_due(Clock::time_point now);
  void release_followers(std::uint64_t key, bool to_client);
  void expire_routes(Clock::time_point now);
  Route* route_for(const sockaddr_in& client, std::uint64_t key, Clock::time_point now);
  int millis(int low, int high);

  LossShares shares;
  std::mt19937 random;
  int listener = -1;
  std::uint16_t own_port = 0;
  sockaddr_in server{};
  std::map<std::uint64_t, Route> routes;  // By client address and port.
  std::vector<Held> held;
  Clock::time_point last_expiry;
  Counts tally;
  std::thread runner;
  std::atomic<bool> stopping{false};
};

#endif  // TESTKIT_LOSSY_PROXY_H_
