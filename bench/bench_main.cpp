// skelvo_bench: drives the server binary and the floor relay with the same workloads of real
// ENet clients on loopback, and prints one table of both relays' figures and their ratio. The
// room of two of rtt is also measured on the server with clients of the ENet 1.2 dialect.
// Exits 1 when a workload did not complete on either relay, 2 on a usage error.

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "bench/evening.h"
#include "bench/relay.h"
#include "bench/report.h"
#include "bench/workloads.h"
#include "testkit/proc_stats.h"
#include "testkit/setup.h"

namespace {

// The rtt room that is also measured with 1.2 clients: the smallest, where the dialect's share
// of the time is largest.
constexpr int kRttClients12 = 2;
const char kLabel12[] = " (1.2)";
const char kNote12[] = "1.2 / 1.3 clients";

struct Options {
  std::string server_binary;
  std::string floor_binary;
  std::string server_log = "/dev/null";
  std::string floor_log = "/dev/null";
  std::set<std::string> workloads{"rtt", "fanout", "burst", "idle", "evening"};
  std::set<std::string> relays{"skelvoserv", "floor"};
  std::vector<int> rtt_sizes{2, 126};
  int rtt_lines = 1000;
  std::vector<int> fanout_sizes{16, 126};
  std::uint64_t fanout_deliveries = 2'000'000;
  int in_flight = 64;
  int burst_clients = 126;
  int idle_clients = 126;
  double idle_seconds = 10;
  int repeats = 3;
  int timeout_seconds = 60;
  EveningPlan evening;
  bool metrics = false;  // The server serves its metrics on a loopback port.
};

using Figures = std::map<std::string, double>;
// The figures that a workload yields, in the order of the table, each with its goal.
using FigureGoals = std::vector<std::pair<std::string, Goal>>;
// Runs a workload on clients that stand in one room of `relay` (for a burst: that have not yet
// connected); fills in its figures.
using Workload =
    std::function<bool(ClientPool&, Relay&, Clock::time_point, Figures*, std::string*)>;

bool measure_rtt(int lines, ClientPool& pool, Clock::time_point deadline, Figures* out,
                 std::string* error) {
  RttFigures rtt;
  if (!run_rtt(pool, lines, deadline, &rtt, error)) return false;
  *out = {{"p50 (us)", rtt.p50_us}, {"p99 (us)", rtt.p99_us}, {"max (us)", rtt.max_us}};
  return true;
}

bool measure_fanout(std::uint64_t messages, int in_flight, ClientPool& pool, Relay& relay,
                    Clock::time_point deadline, Figures* out, std::string* error) {
  // An unmeasured round first, so that both relays meet the measured one with ENet's
  // round-trip estimates settled and its per-peer structures allocated.
  FanoutFigures fanout;
  const std::uint64_t warmup = std::max<std::uint64_t>(messages / 20, in_flight * 4);
  if (!run_fanout(
          pool, warmup, in_flight, [] {}, deadline, &fanout, error))
    return false;
  const pid_t pid = relay.pid();
  const double cpu_before = cpu_seconds_of(pid);
  const long drops_before = udp_drops_on_port(relay.port());
  const long client_drops_before = udp_drops_on_ports(pool.ports());
  const long rss_before = resident_kib_of(pid);
  long rss_peak = rss_before;
  const auto sample = [&] { rss_peak = std::max(rss_peak, resident_kib_of(pid)); };
  if (!run_fanout(pool, messages, in_flight, sample, deadline, &fanout, error)) return false;
  sample();
  const double cpu = cpu_seconds_of(pid) - cpu_before;
  const double deliveries = static_cast<double>(fanout.deliveries);
  *out = {{"deliveries/s", deliveries / fanout.seconds},
          {"CPU ms per 1M deliveries", cpu * 1000 / (deliveries / 1e6)},
          {"RSS growth (KiB)", static_cast<double>(rss_peak - rss_before)},
          {"socket drops", static_cast<double>(udp_drops_on_port(relay.port()) - drops_before)},
          {"client socket drops",
           static_cast<double>(udp_drops_on_ports(pool.ports()) - client_drops_before)}};
  return true;
}

bool measure_idle(Clock::duration length, ClientPool& pool, Relay& relay, Figures* out,
                  std::string* error) {
  const double cpu_before = cpu_seconds_of(relay.pid());
  const auto begun = Clock::now();
  if (!run_idle(pool, length, error)) return false;
  const double cpu = cpu_seconds_of(relay.pid()) - cpu_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  *out = {{"CPU %", 100 * cpu / seconds}};
  return true;
}

// The median of each figure over the runs; empty when any run failed.
std::optional<Figures> medians(const std::vector<std::optional<Figures>>& runs) {
  if (runs.empty() || !runs.front()) return std::nullopt;
  Figures result;
  for (const auto& [name, ignored] : *runs.front()) {
    std::vector<double> values;
    for (const auto& run : runs) {
      if (!run) return std::nullopt;
      values.push_back(run->at(name));
    }
    std::sort(values.begin(), values.end());
    result[name] = values[values.size() / 2];
  }
  return result;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options(options) {}

  void run();
  bool completed() const { return all_completed; }
  const std::vector<Row>& rows() const { return table; }

 private:
  // One run of `workload` on a fresh relay, with `clients` of which the first `clients_1_2`
  // speak ENet 1.2. Empty when it did not complete.
  std::optional<Figures> measure(RelayKind kind, const std::string& label, int clients,
                                 int clients_1_2, const Workload& workload, bool join_first);
  // The same workload on the server and the floor, `repeats` times each in turns; one row for
  // each of `figures`, with the median of the runs. With `with_1_2`, also in turns on the server
  // with 1.2 clients only, in rows labelled " (1.2)" whose ratio is to the server's with 1.3.
  // Without `join_first`, the workload starts with clients that have not connected yet.
  void compare(const std::string& label, int clients, int repeats, const Workload& workload,
               const FigureGoals& figures, bool with_1_2 = false, bool join_first = true);
  void add_rows(const std::string& label, const FigureGoals& figures,
                const std::optional<Figures>& server, const std::optional<Figures>& floor);
  // Rows without a floor figure, whose ratio is to the server's figures with 1.3 clients.
  void add_rows_1_2(const std::string& label, const FigureGoals& figures,
                    const std::optional<Figures>& server_1_2, const std::optional<Figures>& server);
  void rtt(int clients);
  void fanout(int clients);
  void burst(int clients);
  void idle(int clients);
  void evening();

  const Options& options;
  std::vector<Row> table;
  bool all_completed = true;
};

std::optional<Figures> Bench::measure(RelayKind kind, const std::string& label, int clients,
                                      int clients_1_2, const Workload& workload, bool join_first) {
  const bool server = kind == RelayKind::kServer;
  const std::string name = server ? "skelvoserv" : "floor";
  std::vector<std::string> arguments;
  if (server && options.metrics)
    arguments = {"--metrics", "127.0.0.1:" + std::to_string(free_tcp_port())};
  Relay relay(kind, server ? options.server_binary : options.floor_binary,
              server ? options.server_log : options.floor_log, arguments);
  const auto begun = Clock::now();
  const auto deadline = begun + std::chrono::seconds(options.timeout_seconds);
  std::string error;
  Figures figures;
  // A workload without clients of the pool brings its own.
  ClientPool pool(std::max(clients, 1), clients_1_2);
  const bool done = pool.ok() && relay.start(&error) &&
                    (!join_first || relay.join(pool, deadline, &error)) &&
                    workload(pool, relay, deadline, &figures, &error);
  if (!done && error.empty()) error = "could not create " + std::to_string(clients) + " clients";
  if (done && !relay.running()) error = name + " exited during the run";
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  std::fprintf(stderr, "%-12s on %-10s %s (%.1f s)\n", label.c_str(), name.c_str(),
               error.empty() ? "done" : ("FAILED: " + error).c_str(), seconds);
  if (!error.empty()) {
    all_completed = false;
    return std::nullopt;
  }
  return figures;
}

void Bench::compare(const std::string& label, int clients, int repeats, const Workload& workload,
                    const FigureGoals& figures, bool with_1_2, bool join_first) {
  const bool on_server = options.relays.count("skelvoserv") > 0;
  const bool on_floor = options.relays.count("floor") > 0;
  with_1_2 = with_1_2 && on_server;
  const std::string label_1_2 = label + kLabel12;
  std::vector<std::optional<Figures>> server_runs;
  std::vector<std::optional<Figures>> floor_runs;
  std::vector<std::optional<Figures>> runs_1_2;
  for (int round = 0; round < repeats; ++round) {
    // Taking turns spreads slow drifts of the machine over all the relays and dialects.
    if (on_server) {
      server_runs.push_back(measure(RelayKind::kServer, label, clients, 0, workload, join_first));
    }
    if (on_floor) {
      floor_runs.push_back(measure(RelayKind::kFloor, label, clients, 0, workload, join_first));
    }
    if (with_1_2) {
      runs_1_2.push_back(
          measure(RelayKind::kServer, label_1_2, clients, clients, workload, join_first));
    }
  }
  const auto server = medians(server_runs);
  add_rows(label, figures, server, medians(floor_runs));
  if (with_1_2) add_rows_1_2(label_1_2, figures, medians(runs_1_2), server);
}

void Bench::add_rows(const std::string& label, const FigureGoals& figures,
                     const std::optional<Figures>& server, const std::optional<Figures>& floor) {
  for (const auto& [figure, goal] : figures) {
    Row row;
    row.workload = label;
    row.figure = figure;
    row.goal = goal;
    if (server) row.server = server->at(figure);
    if (floor) row.floor = floor->at(figure);
    table.push_back(row);
  }
}

void Bench::add_rows_1_2(const std::string& label, const FigureGoals& figures,
                         const std::optional<Figures>& server_1_2,
                         const std::optional<Figures>& server) {
  for (const auto& [figure, ignored] : figures) {
    Row row;
    row.workload = label;
    row.figure = figure;
    row.note = kNote12;
    if (server_1_2) row.server = server_1_2->at(figure);
    if (server) row.versus = server->at(figure);
    table.push_back(row);
  }
}

void Bench::rtt(int clients) {
  const int lines = options.rtt_lines;
  compare(
      "rtt " + std::to_string(clients), clients, options.repeats,
      [lines](ClientPool& pool, Relay&, Clock::time_point deadline, Figures* out,
              std::string* error) { return measure_rtt(lines, pool, deadline, out, error); },
      {{"p50 (us)", {Goal::kAtMost, 1.25}}, {"p99 (us)", {}}, {"max (us)", {}}},
      clients == kRttClients12);
}

void Bench::fanout(int clients) {
  // No more than ten seconds at the pace the flood limits allow the room.
  constexpr double kLongestSeconds = 10;
  const auto deliveries =
      std::min<std::uint64_t>(options.fanout_deliveries,
                              static_cast<std::uint64_t>(kLongestSeconds * fanout_pace(clients)));
  const std::uint64_t messages = std::max<std::uint64_t>(1, deliveries / clients);
  const int in_flight = options.in_flight;
  compare(
      "fanout " + std::to_string(clients), clients, options.repeats,
      [messages, in_flight](ClientPool& pool, Relay& relay, Clock::time_point deadline,
                            Figures* out, std::string* error) {
        return measure_fanout(messages, in_flight, pool, relay, deadline, out, error);
      },
      {{"deliveries/s", {Goal::kAtLeast, 0.9}},
       {"CPU ms per 1M deliveries", {Goal::kAtMost, 1.15}},
       {"RSS growth (KiB)", {Goal::kAtMost, 1.2}},
       {"socket drops", {}},
       {"client socket drops", {}}},
      true);
}

void Bench::burst(int clients) {
  compare(
      "burst " + std::to_string(clients), clients, options.repeats,
      [](ClientPool& pool, Relay& relay, Clock::time_point deadline, Figures* out,
         std::string* error) {
        double seconds = 0;
        if (!relay.burst(pool, deadline, &seconds, error)) return false;
        *out = {{"ms to all numbered", seconds * 1000}};
        return true;
      },
      {{"ms to all numbered", {}}}, true, false);
}

void Bench::idle(int clients) {
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.idle_seconds));
  // Long enough on its own; one run each.
  compare("idle " + std::to_string(clients), clients, 1,
          [length](ClientPool& pool, Relay& relay, Clock::time_point, Figures* out,
                   std::string* error) { return measure_idle(length, pool, relay, out, error); },
          {{"CPU %", {Goal::kAtMost, 0.5}}});
}

void Bench::evening() {
  if (!options.relays.count("skelvoserv")) return;
  const EveningPlan plan = options.evening;
  const FigureGoals figures = {{"CPU % of one core", {}}, {"RSS peak (MiB)", {}},
                               {"pair rtt p50 (ms)", {}}, {"pair rtt p99 (ms)", {}},
                               {"pair rtt max (ms)", {}}, {"games started", {}},
                               {"players came back", {}}, {"messages/s to players", {}}};
  const auto workload = [plan](ClientPool&, Relay& relay, Clock::time_point, Figures* out,
                               std::string* error) {
    // Its own bound: the evening runs for its length, after the players have arrived.
    const auto deadline =
        Clock::now() + std::chrono::seconds(60) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
    EveningFigures evening;
    if (!run_evening(relay.address(), relay.pid(), plan, deadline, &evening, error)) return false;
    *out = {{"CPU % of one core", 100 * evening.cpu_share},
            {"RSS peak (MiB)", static_cast<double>(evening.rss_kib) / 1024},
            {"pair rtt p50 (ms)", evening.p50_ms},
            {"pair rtt p99 (ms)", evening.p99_ms},
            {"pair rtt max (ms)", evening.max_ms},
            {"games started", static_cast<double>(evening.games)},
            {"players came back", static_cast<double>(evening.comebacks)},
            {"messages/s to players", evening.messages_per_second}};
    return true;
  };
  const std::string label = "evening " + std::to_string(plan.players);
  const auto result = measure(RelayKind::kServer, label, 0, 0, workload, false);
  for (const auto& [figure, goal] : figures) {
    Row row;
    row.workload = label;
    row.figure = figure;
    row.note = "server only";
    if (result) row.server = result->at(figure);
    table.push_back(row);
  }
}

void Bench::run() {
  if (options.workloads.count("rtt")) {
    for (int clients : options.rtt_sizes) rtt(clients);
  }
  if (options.workloads.count("fanout")) {
    for (int clients : options.fanout_sizes) fanout(clients);
  }
  if (options.workloads.count("burst")) burst(options.burst_clients);
  if (options.workloads.count("idle")) idle(options.idle_clients);
  if (options.workloads.count("evening")) evening();
}

// Options ------------------------------------------------------------------------------------

const char kUsage[] =
    "usage: skelvo_bench --server PATH --floor PATH [options]\n"
    "  --workloads LIST         rtt,fanout,burst,idle,evening (default all)\n"
    "  --rtt-sizes LIST         clients in the room for rtt (default 2,126); with 2, also\n"
    "                           on the server with 1.2 clients only\n"
    "  --rtt-lines N            measured chat lines per size (default 1000)\n"
    "  --fanout-sizes LIST      clients in the room for fanout (default 16,126)\n"
    "  --fanout-deliveries N    deliveries per size (default 2000000)\n"
    "  --in-flight N            actions under way at most (default 64)\n"
    "  --burst-clients N        clients of one burst (default 126)\n"
    "  --idle-clients N         connected clients for idle (default 126)\n"
    "  --idle-seconds S         length of idle (default 10)\n"
    "  --evening-players N      players of the busy evening, the pair included (default 127)\n"
    "  --evening-seconds S      length of the busy evening, measured (default 60)\n"
    "  --metrics                the server serves its metrics on a loopback port meanwhile\n"
    "  --repeats N              runs of each rtt and fanout size per relay; medians shown\n"
    "                           (default 3)\n"
    "  --relays LIST            skelvoserv,floor (default both)\n"
    "  --timeout S              bound on one measurement, setup included (default 60)\n"
    "  --server-log PATH        the server's output (default /dev/null)\n"
    "  --floor-log PATH         the floor's error output (default /dev/null)\n"
    "  --smoke                  tiny sizes, a few seconds in all\n"
    "  --help                   this text\n";

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

bool parse_sizes(const std::string& list, std::vector<int>* sizes) {
  sizes->clear();
  for (const std::string& item : split(list)) {
    const int clients = std::atoi(item.c_str());
    if (clients < 1 || clients > 127) return false;
    sizes->push_back(clients);
  }
  return !sizes->empty();
}

bool parse_names(const std::string& list, const std::set<std::string>& known,
                 std::set<std::string>* names) {
  names->clear();
  for (const std::string& name : split(list)) {
    if (!known.count(name)) return false;
    names->insert(name);
  }
  return !names->empty();
}

void use_smoke_sizes(Options* options) {
  options->rtt_sizes = {2, 4};
  options->rtt_lines = 20;
  options->fanout_sizes = {4};
  options->fanout_deliveries = 2000;
  options->burst_clients = 4;
  options->idle_clients = 4;
  options->idle_seconds = 0.5;
  options->repeats = 1;
  options->timeout_seconds = 20;
  options->evening.players = 16;
  options->evening.seconds = 3;
  options->evening.game_min = 0.5;
  options->evening.game_max = 1;
}

bool parse_option(int code, const std::string& value, Options* options) {
  switch (code) {
    case 's':
      options->server_binary = value;
      return true;
    case 'f':
      options->floor_binary = value;
      return true;
    case 'S':
      options->server_log = value;
      return true;
    case 'F':
      options->floor_log = value;
      return true;
    case 'w':
      return parse_names(value, {"rtt", "fanout", "burst", "idle", "evening"}, &options->workloads);
    case 'R':
      return parse_names(value, {"skelvoserv", "floor"}, &options->relays);
    case 'r':
      return parse_sizes(value, &options->rtt_sizes);
    case 'l':
      return (options->rtt_lines = std::atoi(value.c_str())) > 0;
    case 'o':
      return parse_sizes(value, &options->fanout_sizes);
    case 'd':
      return (options->fanout_deliveries = std::strtoull(value.c_str(), nullptr, 10)) > 0;
    case 'i':
      return (options->in_flight = std::atoi(value.c_str())) > 0;
    case 'b':
      options->burst_clients = std::atoi(value.c_str());
      return options->burst_clients >= 1 && options->burst_clients <= 127;
    case 'c':
      options->idle_clients = std::atoi(value.c_str());
      return options->idle_clients >= 1 && options->idle_clients <= 127;
    case 'e':
      return (options->idle_seconds = std::atof(value.c_str())) > 0;
    case 'p':
      return (options->repeats = std::atoi(value.c_str())) > 0;
    case 't':
      return (options->timeout_seconds = std::atoi(value.c_str())) > 0;
    case 'm':
      use_smoke_sizes(options);
      return true;
    case 'E':
      options->evening.players = std::atoi(value.c_str());
      return options->evening.players >= 4 && options->evening.players <= 127;
    case 'L':
      return (options->evening.seconds = std::atof(value.c_str())) > 0;
    case 'M':
      options->metrics = true;
      return true;
  }
  return false;
}

bool parse(int argc, char** argv, Options* options) {
  static const option kOptions[] = {
      {"server", required_argument, nullptr, 's'},
      {"floor", required_argument, nullptr, 'f'},
      {"server-log", required_argument, nullptr, 'S'},
      {"floor-log", required_argument, nullptr, 'F'},
      {"workloads", required_argument, nullptr, 'w'},
      {"rtt-sizes", required_argument, nullptr, 'r'},
      {"rtt-lines", required_argument, nullptr, 'l'},
      {"fanout-sizes", required_argument, nullptr, 'o'},
      {"fanout-deliveries", required_argument, nullptr, 'd'},
      {"in-flight", required_argument, nullptr, 'i'},
      {"burst-clients", required_argument, nullptr, 'b'},
      {"idle-clients", required_argument, nullptr, 'c'},
      {"idle-seconds", required_argument, nullptr, 'e'},
      {"relays", required_argument, nullptr, 'R'},
      {"repeats", required_argument, nullptr, 'p'},
      {"timeout", required_argument, nullptr, 't'},
      {"evening-players", required_argument, nullptr, 'E'},
      {"evening-seconds", required_argument, nullptr, 'L'},
      {"metrics", no_argument, nullptr, 'M'},
      {"smoke", no_argument, nullptr, 'm'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (int code; (code = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    if (code == 'h') {
      std::cout << kUsage;
      std::exit(0);
    }
    if (!parse_option(code, optarg ? optarg : "", options)) return false;
  }
  return optind == argc && !options->server_binary.empty() && !options->floor_binary.empty();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::cerr << kUsage;
    return 2;
  }
  if (enet_initialize() != 0) {
    std::cerr << "skelvo_bench: ENet did not initialise\n";
    return 1;
  }
  const std::string load_before = load_average();
  Bench bench(options);
  bench.run();
  enet_deinitialize();
  std::printf("\nratio = skelvoserv / floor; fanout with at most %d actions in flight\n",
              options.in_flight);
  const auto& rows = bench.rows();
  if (std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.note == kNote12; })) {
    // The floor speaks only 1.3, so the 1.2 rows are set against the server's own 1.3 figures.
    std::printf(
        "ratio for the rows marked%s = skelvoserv with 1.2 clients only / the same row "
        "with 1.3 clients\n",
        kLabel12);
  }
  // Other work on the machine shows in every figure; say how much there was.
  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
  print_table(rows, std::cout);
  if (!bench.completed()) std::cout << "\nat least one workload did not complete\n";
  return bench.completed() ? 0 : 1;
}
