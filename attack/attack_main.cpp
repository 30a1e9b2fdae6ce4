// skelvo_attack: runs each attack of attack/attacks.cpp against a fresh server binary, with the
// attacking clients in a forked process of their own, while this process measures the server's
// resident memory and CPU and the round trip of an honest pair of players in a room of their
// own. Ends every attack with SIGTERM while the attack still runs, and times the exit. Exits 1
// when an attack pushed the server past its memory budget, the pair stopped being served, a flood
// went without a cut-off, or the server did not stop in time.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "attack/attacks.h"
#include "client/enet_client.h"
#include "client/messages.h"
#include "client/steps.h"
#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/child_process.h"
#include "testkit/proc_stats.h"
#include "testkit/setup.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pair sends a line every 50 ms, as players chat; a line unanswered this long means the pair
// is no longer served.
constexpr auto kLineGap = std::chrono::milliseconds(50);
constexpr auto kServedBound = std::chrono::seconds(5);
// The server's farewell bound is 2 s; this leaves room for a loaded machine.
constexpr double kExitBoundSeconds = 5;
constexpr auto kSampleGap = std::chrono::milliseconds(100);

struct Options {
  const char* server = nullptr;
  double seconds = 20;
  std::string only;
};

struct Figures {
  long rss_start_kib = -1;
  long rss_peak_kib = -1;
  long rss_end_kib = -1;
  double cpu_percent = 0;
  std::vector<double> rtt_ms;
  double longest_wait_s = 0;
  int cut_offs = 0;
  int slow_cut_offs = 0;  // Of them, readers that could not keep up.
  double exit_s = -1;
  std::string failure;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> sorted, double fraction) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Two players in a room of their own who bounce chat lines: A says one, and the round trip ends
// when both have it.
class HonestPair {
 public:
  HonestPair() : a(NETWORK_PORT), b(NETWORK_PORT) {}

  bool meet() {
    Wait for_a{[this] { b.service(); }, std::chrono::seconds(10)};
    Wait for_b{[this] { a.service(); }, std::chrono::seconds(10)};
    if (!join(a, "honest a", for_a) || !join(b, "honest b", for_b)) return false;
    const int room = create_room(a, for_a);
    if (room <= 0 || !change_room(b, room, for_b)) return false;
    a.inbox.clear();
    b.inbox.clear();
    return true;
  }

  // Services both; sends the next line when it is due. Returns false once the pair is lost.
  bool step(Figures& figures) {
    a.service();
    b.service();
    if (a.disconnected || b.disconnected) return false;
    const auto now = Clock::now();
    if (in_flight) {
      take(a, a_has);
      take(b, b_has);
      if (a_has && b_has) {
        figures.rtt_ms.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
        in_flight = false;
      }
      figures.longest_wait_s =
          std::max(figures.longest_wait_s, std::chrono::duration<double>(now - sent).count());
    } else if (now - sent >= kLineGap) {
      line = chat(a.number, "ping " + std::to_string(++count));
      a.send(line);
      a.service();  // Out now, not after the next wait.
      sent = now;
      in_flight = true;
      a_has = b_has = false;
    }
    return true;
  }

  void wait_a_moment() {
    pollfd waits[2] = {{a.socket_handle(), POLLIN, 0}, {b.socket_handle(), POLLIN, 0}};
    poll(waits, 2, 1);
  }

 private:
  void take(EnetClient& client, bool& has) {
    for (const Bytes& message : client.inbox)
      if (message == line) has = true;
    client.inbox.clear();
  }

  EnetClient a;
  EnetClient b;
  Bytes line;
  int count = 0;
  bool in_flight = false;
  bool a_has = false;
  bool b_has = false;
  Clock::time_point sent = Clock::now();
};

void count_cut_offs(const std::string& log_path, Figures& figures) {
  std::ifstream log(log_path);
  std::string line;
  while (std::getline(log, line)) {
    if (line.find(", disconnecting") == std::string::npos) continue;
    ++figures.cut_offs;
    if (line.find("cannot keep up") != std::string::npos) ++figures.slow_cut_offs;
  }
}

pid_t start_attacker(const Attack& attack, Clock::time_point end) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  attack.run(NETWORK_PORT, end);
  std::fflush(stdout);
  _exit(0);
}

void stop_attacker(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Stops the server with SIGTERM and times its exit.
void time_exit(ChildProcess& server, Figures& figures) {
  const auto start = Clock::now();
  server.send_signal(SIGTERM);
  while (server.running() && seconds_since(start) < 3 * kExitBoundSeconds) server.pump(10);
  figures.exit_s = seconds_since(start);
  if (server.running()) {
    server.stop();
    figures.failure = "no exit within " + std::to_string(3 * kExitBoundSeconds) + " s";
  } else if (figures.exit_s > kExitBoundSeconds) {
    figures.failure = "exit took " + std::to_string(figures.exit_s) + " s";
  } else if (!WIFEXITED(server.status) || WEXITSTATUS(server.status) != 0) {
    figures.failure = "exit status " + std::to_string(server.status);
  }
}

Figures run_attack(const Options& options, const Attack& attack) {
  Figures figures;
  const std::string log_path = "/tmp/skelvo_attack_" + std::to_string(getpid()) + ".log";
  ChildOptions child;
  child.log_path = log_path;
  child.capture_output = false;
  ChildProcess server({options.server}, child);
  HonestPair pair;
  if (!server.started() || !pair.meet()) {
    figures.failure = "the honest pair could not meet";
    return figures;
  }
  const pid_t pid = server.pid();
  figures.rss_start_kib = figures.rss_peak_kib = resident_kib_of(pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  // The attack goes on past the end, so that the stop signal meets it.
  const pid_t attacker = start_attacker(attack, end + std::chrono::seconds(10));
  const double cpu_start = cpu_seconds_of(pid);
  auto next_sample = start;
  bool served = true;
  while (Clock::now() < end && served) {
    served = pair.step(figures) &&
             figures.longest_wait_s < std::chrono::duration<double>(kServedBound).count();
    if (Clock::now() >= next_sample) {
      figures.rss_peak_kib = std::max(figures.rss_peak_kib, resident_kib_of(pid));
      next_sample += kSampleGap;
    }
    pair.wait_a_moment();
  }
  figures.cpu_percent = 100 * (cpu_seconds_of(pid) - cpu_start) / seconds_since(start);
  figures.rss_end_kib = resident_kib_of(pid);
  figures.rss_peak_kib = std::max(figures.rss_peak_kib, figures.rss_end_kib);
  time_exit(server, figures);
  stop_attacker(attacker);
  count_cut_offs(log_path, figures);
  std::remove(log_path.c_str());
  if (attack.cut_off_expected && figures.cut_offs == 0) figures.failure = "nobody was cut off";
  if (!served) figures.failure = "the honest pair was not served";
  if (figures.rss_peak_kib > static_cast<long>(NETWORK_MEMORY_BUDGET / 1024))
    figures.failure = "resident memory beyond the budget";
  return figures;
}

void print_header() {
  std::printf("%-18s %24s %6s %24s %6s %7s %5s %7s  %s\n", "attack", "RSS MiB start/peak/end",
              "CPU %", "pair rtt ms p50/p99/max", "lines", "cut off", "slow", "exit s", "verdict");
}

void print_row(const Attack& attack, const Figures& f) {
  const double mib = 1.0 / 1024;
  char rss[64];
  std::snprintf(rss, sizeof rss, "%.1f/%.1f/%.1f", f.rss_start_kib * mib, f.rss_peak_kib * mib,
                f.rss_end_kib * mib);
  char rtt[64];
  std::snprintf(rtt, sizeof rtt, "%.2f/%.2f/%.2f", percentile(f.rtt_ms, 0.5),
                percentile(f.rtt_ms, 0.99), percentile(f.rtt_ms, 1.0));
  std::printf("%-18s %24s %6.1f %24s %6zu %7d %5d %7.2f  %s\n", attack.name, rss, f.cpu_percent,
              rtt, f.rtt_ms.size(), f.cut_offs, f.slow_cut_offs, f.exit_s,
              f.failure.empty() ? "ok" : f.failure.c_str());
  std::fflush(stdout);
}

void usage() {
  std::puts(
      "usage: skelvo_attack --server PATH [--seconds N] [--only NAME]\n"
      "  --seconds N   length of each attack (default 20)\n"
      "  --only NAME   run only the attack of that name");
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--server")
      options.server = argv[i + 1];
    else if (name == "--seconds")
      options.seconds = std::atof(argv[i + 1]);
    else if (name == "--only")
      options.only = argv[i + 1];
    else
      return false;
  }
  return argc % 2 == 1 && options.server != nullptr && options.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  if (!enet_ready()) return 2;
  // A child that the attacker leaves behind must not take the tool with it.
  signal(SIGPIPE, SIG_IGN);
  std::printf("each attack %.0f s against %s; budget %zu MiB\n", options.seconds, options.server,
              NETWORK_MEMORY_BUDGET >> 20);
  for (const Attack& attack : attacks())
    if (options.only.empty() || options.only == attack.name)
      std::printf("  %-18s %s\n", attack.name, attack.what);
  print_header();
  int failures = 0;
  for (const Attack& attack : attacks()) {
    if (!options.only.empty() && options.only != attack.name) continue;
    const Figures figures = run_attack(options, attack);
    print_row(attack, figures);
    if (!figures.failure.empty()) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
