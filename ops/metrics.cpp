/*
 * Feeds the server's figures to Prometheus. The constructor registers every family and series in
 * one registry, except the per-code series, which appear when a code is first counted. serve()
 * checks that the address can be bound, then starts prometheus-cpp's exposer on the registry.
 * after_pass() publishes at most once per publish_period: each counter grows by how far its server
 * count rose since the last publish, as remembered in `published`, and the gauges are set from the
 * server's current snapshots.
 */
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace {

// Accepts one to five digits without a leading zero, so "0", "080" and "65536" are refused and
// stoi never sees an overlong text.
bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(text) <= 65535;
}

prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help, const prometheus::Labels& labels = {}) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help, const prometheus::Labels& labels = {}) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add(labels);
}

// Adds what `now` counts beyond `before`; the counts only grow.
void add(prometheus::Counter* counter, std::uint64_t now, std::uint64_t before) {
  if (now > before) counter->Increment(static_cast<double>(now - before));
}

// Binds a socket to `address` as the exposer will, to tell why it could not: prometheus-cpp
// only says that it failed. 0 when the bind works.
int bind_error(const std::string& address) {
  // Splits at the last colon as metrics_address() does; serve() requires an address that function
  // accepted, so the port parses.
  const std::size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The probe is closed at once, leaving the port free for the exposer.
  const int error = bind(probe, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 ? 0 : errno;
  close(probe);
  return error;
}

}  // namespace

std::optional<std::string> metrics_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || !is_port(text.substr(colon + 1))) return std::nullopt;
  const std::string host = text.substr(0, colon);
  in_addr bytes{};
  if (inet_pton(AF_INET, host.c_str(), &bytes) != 1) return std::nullopt;
  return text;
}

Metrics::Metrics() : registry(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry;
  // Families without series; publish() adds one series per message code.
  const auto by_code = [&](const std::string& name, const std::string& help) {
    return &prometheus::BuildCounter().Name(name).Help(help).Register(r);
  };
  messages_in = by_code("skelvo_messages_received_total", "Messages received, by message code.");
  bytes_in = by_code("skelvo_received_bytes_total", "Bytes of messages received, by code.");
  messages_out = by_code("skelvo_messages_sent_total",
                         "Messages sent, by code; one for each, however many players it reached.");
  bytes_out = by_code("skelvo_sent_bytes_total", "Bytes sent, every copy, by message code.");
  deliveries = &counter(r, "skelvo_deliveries_total", "Copies of messages sent, one player each.");
  accepted = &counter(r, "skelvo_connections_accepted_total", "Connections accepted.");
  // These label orders are the indexes publish() relies on: refused[0] is too_old through
  // refused[3] banned, and cut_off[0] is flooding through cut_off[2] oversized.
  const char* refusals[] = {"too_old", "too_new", "full", "banned"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    refused[i] = &counter(r, "skelvo_connections_refused_total", "Connections refused, by reason.",
                          {{"reason", refusals[i]}});
  }
  const char* reasons[] = {"flooding", "slow_reader", "oversized"};
  for (std::size_t i = 0; i < cut_off.size(); ++i) {
    cut_off[i] = &counter(r, "skelvo_cut_offs_total",
                          "Clients disconnected by the server's limits, by reason.",
                          {{"reason", reasons[i]}});
  }
  games_started = &counter(r, "skelvo_games_started_total", "Games started.");
  const char* players_help = "Connected players, by the ENet dialect they speak.";
  players_1_3 = &gauge(r, "skelvo_players", players_help, {{"dialect", "enet-1.3"}});
  players_1_2 = &gauge(r, "skelvo_players", players_help, {{"dialect", "enet-1.2"}});
  rooms = &gauge(r, "skelvo_rooms_in_use", "Rooms besides the lobby with players in them.");
  games = &gauge(r, "skelvo_games_running", "Rooms in use whose game has started.");
  backlog = &gauge(r, "skelvo_largest_backlog_bytes",
                   "The largest backlog towards one client, as the slow-reader check counts it.");
  // From 10 us to about 0.33 s: an idle pass, a busy one, a stall.
  pass = &prometheus::BuildHistogram()
              .Name("skelvo_event_pass_seconds")
              .Help("Duration of one event pass.")
              .Register(r)
              .Add({}, prometheus::Histogram::BucketBoundaries{1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 3e-3,
                                                               1e-2, 3e-2, 1e-1, 3e-1});
}

Metrics::~Metrics() = default;

std::unique_ptr<Metrics> Metrics::serve(const std::string& address, std::string* error) {
  // Binding a probe first yields errno's text, which the exposer's failure would not give.
  if (const int failed = bind_error(address); failed != 0) {
    *error = std::strerror(failed);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Metrics> metrics(new Metrics());
  // prometheus-cpp reports a failed bind by throwing; the server itself throws nothing.
  try {
    // One worker thread serves the scrapes.
    metrics->exposer = std::make_unique<prometheus::Exposer>(address, 1);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  metrics->exposer->RegisterCollectable(metrics->registry);
  return metrics;
}

void Metrics::note_pass(double seconds) { pass->Observe(seconds); }

void Metrics::after_pass(NetServer& server, SteadyTime now) {
  // next_publish starts at the clock's epoch, so the first call publishes.
  if (now < next_publish) return;
  next_publish = now + publish_period;
  publish(server);
}

void Metrics::publish(const NetServer& server) {
  const ServerStats& stats = server.stats();
  using Counts = std::array<std::uint64_t, 256>;
  // Each current table is paired with its published copy, in the same order as `families` below.
  const std::array<std::pair<const Counts*, const Counts*>, 4> tables = {{
      {&stats.messages_in, &published.messages_in},
      {&stats.bytes_in, &published.bytes_in},
      {&stats.messages_out, &published.messages_out},
      {&stats.bytes_out, &published.bytes_out},
  }};
  prometheus::Family<prometheus::Counter>* families[] = {messages_in, bytes_in, messages_out,
                                                         bytes_out};
  for (std::size_t d = 0; d < tables.size(); ++d) {
    const auto& [now, before] = tables[d];
    for (std::size_t code = 0; code < 256; ++code) {
      // Unchanged codes are skipped, so no series exists for a code never sent or received.
      if ((*now)[code] == (*before)[code]) continue;
      // A series appears with the first message of its code.
      auto& series = by_code[d][code];
      // Example: the first counts for code 7 create the series labelled code="7", which is kept in
      // by_code for later publishes.
      if (series == nullptr) series = &families[d]->Add({{"code", std::to_string(code)}});
      add(series, (*now)[code], (*before)[code]);
    }
  }
  add(deliveries, stats.deliveries, published.deliveries);
  add(accepted, stats.connections_accepted, published.connections_accepted);
  add(refused[0], stats.refused_too_old, published.refused_too_old);
  add(refused[1], stats.refused_too_new, published.refused_too_new);
  add(refused[2], stats.refused_full, published.refused_full);
  add(refused[3], stats.refused_banned, published.refused_banned);
  add(cut_off[0], stats.cut_off_flooding, published.cut_off_flooding);
  add(cut_off[1], stats.cut_off_slow, published.cut_off_slow);
  add(cut_off[2], stats.cut_off_oversized, published.cut_off_oversized);
  add(games_started, stats.games_started, published.games_started);
  // The copy advances only after every counter has taken its growth, so the next publish adds only
  // what comes after.
  published = stats;
  // The false count goes to the enet-1.3 series and the true count to enet-1.2, matching the
  // constructor's labels.
  players_1_3->Set(server.players_of_dialect(false));
  players_1_2->Set(server.players_of_dialect(true));
  rooms->Set(server.rooms_in_use());
  games->Set(server.games_running());
  backlog->Set(static_cast<double>(server.largest_backlog()));
}
