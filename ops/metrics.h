// The server's figures for Prometheus, off unless asked for: /metrics in Prometheus's text
// format on one address, served by prometheus-cpp's exposer from threads of its own. Those
// threads read only prometheus-cpp's thread-safe metric objects, which the main loop fills from
// the server's counts and snapshots; they never see the server. Owned by main; every member but
// the exposer's threads runs on the main loop's thread.

#ifndef OPS_METRICS_H_
#define OPS_METRICS_H_

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/net_server.h"
#include "server/stats.h"

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

using SteadyTime = std::chrono::steady_clock::time_point;

// Where to serve: "ADDRESS:PORT", an IPv4 address and a port 1 to 65535 (the exposer binds no
// IPv6 address with Debian's civetweb). Empty for anything else.
std::optional<std::string> metrics_address(const std::string& text);

class Metrics {
 public:
  // Serves on `address`, which metrics_address() accepted. Null when that fails; `error` says
  // why in a few words.
  static std::unique_ptr<Metrics> serve(const std::string& address, std::string* error);
  ~Metrics();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The exposer waits on its own sockets, in its own threads.
  void add_waits(std::vector<pollfd>&) const {}
  // Publishes the server's figures, at most every publish_period.
  void after_pass(NetServer& server, SteadyTime now);
  // One event pass took `seconds`.
  void note_pass(double seconds);

  static constexpr std::chrono::milliseconds publish_period{100};

 private:
  Metrics();
  void publish(const NetServer& server);

  std::shared_ptr<prometheus::Registry> registry;
  std::unique_ptr<prometheus::Exposer> exposer;
  prometheus::Family<prometheus::Counter>* messages_in = nullptr;
  prometheus::Family<prometheus::Counter>* bytes_in = nullptr;
  prometheus::Family<prometheus::Counter>* messages_out = nullptr;
  prometheus::Family<prometheus::Counter>* bytes_out = nullptr;
  std::array<std::array<prometheus::Counter*, 256>, 4> by_code{};  // Made when first counted.
  prometheus::Counter* deliveries = nullptr;
  prometheus::Counter* accepted = nullptr;
  std::array<prometheus::Counter*, 4> refused{};  // Too old, too new, full, banned.
  std::array<prometheus::Counter*, 3> cut_off{};  // Flooding, slow reader, oversized.
  prometheus::Counter* games_started = nullptr;
  prometheus::Gauge* players_1_3 = nullptr;
  prometheus::Gauge* players_1_2 = nullptr;
  prometheus::Gauge* rooms = nullptr;
  prometheus::Gauge* games = nullptr;
  prometheus::Gauge* backlog = nullptr;
  prometheus::Histogram* pass = nullptr;
  ServerStats published;  // What the counters hold.
  SteadyTime next_publish{};
};

#endif  // OPS_METRICS_H_
