// skelvo_bench_instructions: what one delivery costs the server binary in instructions, counted by
// valgrind's callgrind, with ENet 1.3 clients and with ENet 1.2 clients. A room of 16 clients
// exchanges replay actions, each client 100 a second; a run of 400 actions per client and one of
// 100 each start the server afresh under callgrind, and the difference of their instruction
// counts over the difference of their deliveries leaves out start, joining and shutdown. Prints
// both dialects' figures and their ratio. Exits 1 when a run did not complete, 2 on a usage
// error. Instruction counts do not depend on the machine's load, unlike times.

#include <getopt.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "bench/client_pool.h"
#include "bench/join.h"
#include "net/byte_order.h"
#include "net/protocol.h"
#include "testkit/child_process.h"
#include "testkit/proc_stats.h"

namespace {

constexpr int kClients = 16;
constexpr int kPerSecond = 100;  // Actions per client.
constexpr int kShortRun = 100;   // Actions per client.
constexpr int kLongRun = 400;
// Actions not yet received by every client. The server runs many times slower under callgrind;
// the cap keeps the sockets from overflowing when it falls behind.
constexpr int kInFlight = 64;
constexpr std::size_t kActionLength = 11;
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr int kStartAttempts = 10;
constexpr auto kRunTimeout = std::chrono::seconds(300);

struct Options {
  std::string server;
  std::string valgrind = "/usr/bin/valgrind";  // A path: the child is started without a search.
  std::string dir = ".";                       // For callgrind's files.
};

struct Run {
  std::uint64_t deliveries = 0;
  std::uint64_t instructions = 0;
};

// Who has which action: actions are numbered by sender and sequence.
struct Ledger {
  explicit Ledger(int actions) : copies(static_cast<std::size_t>(kClients) * actions, 0) {}

  void take(std::size_t id) {
    if (id >= copies.size()) return;
    ++deliveries;
    if (++copies[id] == kClients) {
      ++completed;
      --in_flight;
    }
  }
  bool done() const { return completed == copies.size(); }

  std::vector<int> copies;
  std::uint64_t deliveries = 0;
  std::uint64_t completed = 0;
  int in_flight = 0;
};

// Every client sends `actions` actions at the pace, evenly spread, within the cap.
bool exchange(ClientPool& pool, int actions, Ledger& ledger, std::string* error) {
  std::vector<int> sender_of(256, -1);
  for (int i = 0; i < kClients; ++i) sender_of[static_cast<std::size_t>(pool[i].number)] = i;
  pool.set_handler([&](int, const std::uint8_t* data, std::size_t length) {
    if (length != kActionLength || data[0] != SKELNET_REPLAY_DATA || sender_of[data[1]] < 0) return;
    ledger.take(static_cast<std::size_t>(sender_of[data[1]]) * actions + get_u32(data + 3));
  });
  const auto gap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kPerSecond;
  const auto start = Clock::now();
  std::vector<Clock::time_point> next;
  for (int i = 0; i < kClients; ++i) next.push_back(start + gap * i / kClients);
  std::vector<int> sent(kClients, 0);
  const auto deadline = start + kRunTimeout;
  for (unsigned pass = 0; !ledger.done(); ++pass) {
    const auto now = Clock::now();
    for (int c = 0; c < kClients && ledger.in_flight < kInFlight; ++c) {
      auto& n = sent[static_cast<std::size_t>(c)];
      if (n == actions || now < next[static_cast<std::size_t>(c)]) continue;
      std::uint8_t action[kActionLength] = {SKELNET_REPLAY_DATA,
                                            static_cast<std::uint8_t>(pool[c].number), 0};
      put_u32(action + 3, static_cast<std::uint32_t>(n++));
      pool.send(c, action, sizeof action);
      ++ledger.in_flight;
      next[static_cast<std::size_t>(c)] += gap;
    }
    pool.pump();
    if (pass % 64 == 0 && (now > deadline || pool.lost_count() > 0)) break;
  }
  pool.set_handler(nullptr);
  if (ledger.done()) return true;
  *error = std::to_string(ledger.completed) + " of " + std::to_string(ledger.copies.size()) +
           " actions reached everyone, " + std::to_string(pool.lost_count()) + " clients lost";
  return false;
}

// The total of callgrind's counts, from the "totals:" line of its file.
std::optional<std::uint64_t> read_total(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0) return std::stoull(line.substr(7));
  }
  return std::nullopt;
}

// The server under callgrind, joined by the clients of one dialect, `actions` actions each.
std::optional<Run> measure(const Options& options, bool dialect_1_2, int actions,
                           std::string* error) {
  const std::string name =
      options.dir + "/callgrind." + (dialect_1_2 ? "1.2." : "1.3.") + std::to_string(actions);
  std::unique_ptr<ChildProcess> started;
  // Tests that run the binary take its fixed port for a moment: wait, and try again.
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    const auto port_deadline = Clock::now() + kStartTimeout;
    while (udp_drops_on_port(NETWORK_PORT) >= 0 && Clock::now() < port_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = std::make_unique<ChildProcess>(
        std::vector<std::string>{options.valgrind, "--tool=callgrind",
                                 "--callgrind-out-file=" + name + ".out", options.server},
        ChildOptions{-1, name + ".log", false, {}});
    const auto deadline = Clock::now() + kStartTimeout;
    while (started->running() && !udp_port_owned_by(started->pid(), NETWORK_PORT) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!started->running() || !udp_port_owned_by(started->pid(), NETWORK_PORT)) started.reset();
  }
  if (!started) {
    *error = "the server did not start under callgrind (log: " + name + ".log)";
    return std::nullopt;
  }
  ChildProcess& server = *started;
  ClientPool pool(kClients, dialect_1_2 ? kClients : 0);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = NETWORK_PORT;
  Ledger ledger(actions);
  if (!pool.ok() || !join_server_room(pool, address, Clock::now() + kRunTimeout, error) ||
      !exchange(pool, actions, ledger, error)) {
    return std::nullopt;
  }
  // An orderly stop, so that callgrind writes its counts; the clients take their kicks.
  server.send_signal(SIGTERM);
  pool.pump_until([&] { return !server.running(); }, Clock::now() + kStartTimeout);
  const std::optional<std::uint64_t> total = read_total(name + ".out");
  if (!total) {
    *error = "no counts in " + name + ".out";
    return std::nullopt;
  }
  return Run{ledger.deliveries, *total};
}

bool parse(int argc, char** argv, Options* options) {
  const option longs[] = {{"server", required_argument, nullptr, 's'},
                          {"valgrind", required_argument, nullptr, 'v'},
                          {"dir", required_argument, nullptr, 'd'},
                          {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    if (c == 's')
      options->server = optarg;
    else if (c == 'v')
      options->valgrind = optarg;
    else if (c == 'd')
      options->dir = optarg;
    else
      return false;
  }
  return optind == argc && !options->server.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::cerr << "usage: skelvo_bench_instructions --server PATH [--valgrind PATH] [--dir DIR]\n";
    return 2;
  }
  if (enet_initialize() != 0) return 1;
  std::printf("%-8s %8s %12s %16s\n", "clients", "actions", "deliveries", "instructions");
  double per_delivery[2] = {0, 0};
  for (const bool dialect_1_2 : {false, true}) {
    const char* label = dialect_1_2 ? "1.2" : "1.3";
    std::optional<Run> runs[2];
    const int actions[2] = {kShortRun, kLongRun};
    for (int i = 0; i < 2; ++i) {
      std::string error;
      runs[i] = measure(options, dialect_1_2, actions[i], &error);
      if (!runs[i]) {
        std::cerr << "skelvo_bench_instructions: " << label << ", " << actions[i]
                  << " actions each: " << error << '\n';
        return 1;
      }
      std::printf("%-8s %8d %12llu %16llu\n", label, actions[i],
                  static_cast<unsigned long long>(runs[i]->deliveries),
                  static_cast<unsigned long long>(runs[i]->instructions));
    }
    per_delivery[dialect_1_2] = static_cast<double>(runs[1]->instructions - runs[0]->instructions) /
                                static_cast<double>(runs[1]->deliveries - runs[0]->deliveries);
    std::printf("%s clients: %.0f instructions per delivery\n", label, per_delivery[dialect_1_2]);
  }
  std::printf("1.2 / 1.3: %.3f\n", per_delivery[1] / per_delivery[0]);
  enet_deinitialize();
  return 0;
}
