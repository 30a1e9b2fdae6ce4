// skelvo_soak: many clients come and go at random against the server for a while, through a
// lossy network if asked, and every message they receive is checked against what the soak knows
// from outside. Prints the seed first and with every failure; exits non-zero on any failure.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <enet/enet.h>

#include "net/protocol.h"
#include "server/limits.h"
#include "soak/report.h"
#include "soak/server_under_test.h"
#include "soak/world.h"
#include "testkit/lossy_proxy.h"

namespace {

// What the server may keep beyond replay lists and level texts: allocator arenas and ENet's
// per-peer queues swing with the load, and the queues towards dead peers last until their
// timeout. Measured with 127 clients: growth from warm-up to the end is about 1.3 MiB after 30 s
// and the same after ten minutes, so it levels off; three times that allows for a busier machine
// while a leak of a few hundred bytes per replay action still shows within a minute.
constexpr long kSlackKib = 4096;

struct Options {
  const char* server = nullptr;
  bool in_process = false;
  double seconds = 30;
  std::uint32_t seed = std::random_device{}();
  int clients = NETWORK_PLAYERS_MAX;
  double loss = 0;  // Percent.
};

void usage() {
  std::puts(
      "usage: skelvo_soak (--server PATH | --in-process) [--seconds N] [--seed S]\n"
      "                   [--clients N] [--loss PERCENT]");
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--in-process") {
      options.in_process = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--server")
      options.server = value;
    else if (name == "--seconds")
      options.seconds = std::atof(value);
    else if (name == "--seed")
      options.seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (name == "--clients")
      options.clients = std::atoi(value);
    else if (name == "--loss")
      options.loss = std::atof(value);
    else
      return false;
  }
  const bool one_server = (options.server != nullptr) != options.in_process;
  return one_server && options.clients >= 1 && options.clients <= 254 && options.loss >= 0 &&
         options.loss <= 25;
}

// The server notices a client that dropped dead by its peer timeout, at most 30 s; it must no
// longer count it 35 s after the death. A wrong population may last this long at a quiet point
// before it fails, so the allowance is what is left of the 35 s.
constexpr auto kLastingBound = std::chrono::seconds(3);
constexpr auto kDeadAllowance = std::chrono::seconds(35) - kLastingBound;

// Pumps until a quiet point or a bound; says whether it came.
bool settle(World& world, ServerUnderTest& server, Report& report, Clock::duration bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  Clock::time_point lasting_since{};
  std::string problem;
  bool lasting = false;
  bool was_lasting = false;
  while (!(problem = world.quiet_problem(lasting)).empty()) {
    const Clock::time_point now = Clock::now();
    if (!lasting || !was_lasting) lasting_since = now;
    was_lasting = lasting;
    if (now > deadline || now - lasting_since > kLastingBound) {
      report.fail(-1, "no quiet point within the bound", "quiet", problem);
      // Start afresh rather than report the same again.
      world.quiet_point();
      return false;
    }
    world.pass(1);
    server.pump();
  }
  world.quiet_point();
  return true;
}

void run_rounds(World& world, ServerUnderTest& server, Report& report, const Options& options) {
  std::mt19937 random(options.seed ^ 0x5eed);
  const Clock::duration bound = std::chrono::seconds(options.loss > 0 ? 30 : 10);
  const double warm_up = std::min(5.0, options.seconds / 4);
  while (report.seconds() < options.seconds && !report.should_stop()) {
    const int actions = std::uniform_int_distribution<int>(1, 16)(random);
    for (int i = 0; i < actions; ++i) {
      world.act();
      world.pass(0);
      server.pump();
    }
    settle(world, server, report, bound);
    const std::string health = server.health_problem();
    if (!health.empty()) return report.fail(-1, health);
    if (report.figures.rss_start_kib < 0 && report.seconds() >= warm_up)
      report.figures.rss_start_kib = server.resident_kib();
  }
}

// The server is built like the soak. Under AddressSanitizer freed memory sits in quarantine and
// the resident size says nothing; its leak check at the program's exit takes over.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Growth must be explained by what the server legitimately keeps.
void check_memory(World& world, Report& report) {
  const Figures& f = report.figures;
  if (f.rss_start_kib < 0 || f.rss_end_kib < 0) return;
  const long replays_kib = static_cast<long>(world.replays_kept() * 12 * 2 / 1024);
  const long levels_kib = static_cast<long>(world.level_bytes() / 1024);
  const long allowed = replays_kib + levels_kib + kSlackKib;
  std::printf("memory: growth %ld KiB, allowed %ld KiB (replays %ld, levels %ld, slack %ld)%s\n",
              f.rss_end_kib - f.rss_start_kib, allowed, replays_kib, levels_kib, kSlackKib,
              kSanitized ? ", not checked in a sanitizer build" : "");
  if (!kSanitized && f.rss_end_kib - f.rss_start_kib > allowed)
    report.fail(-1, "server memory grew beyond what it keeps", "at most " + std::to_string(allowed),
                std::to_string(f.rss_end_kib - f.rss_start_kib) + " KiB");
  constexpr long kBudgetKib = static_cast<long>(NETWORK_MEMORY_BUDGET / 1024);
  if (!kSanitized && f.rss_end_kib > kBudgetKib)
    report.fail(-1, "server memory beyond its budget", "at most " + std::to_string(kBudgetKib),
                std::to_string(f.rss_end_kib) + " KiB");
}

int run(const Options& options) {
  Report report(options.seed);
  std::printf("skelvo_soak: seed %u, %s, %d clients, %.0f s, loss %.1f %%\n", options.seed,
              options.in_process ? "in-process server" : options.server, options.clients,
              options.seconds, options.loss);
  std::fflush(stdout);
  std::unique_ptr<ServerUnderTest> server =
      options.in_process ? in_process_server() : program_server(options.server);
  const std::string start = server->start_problem();
  if (!start.empty()) {
    report.fail(-1, start);
    return 1;
  }
  std::unique_ptr<LossyProxy> proxy;
  std::uint16_t port = server->port();
  if (options.loss > 0) {
    proxy = std::make_unique<LossyProxy>(port, LossShares::each(options.loss / 100), options.seed);
    proxy->start();
    port = proxy->port();
  }
  {
    World world(options.clients, port, report, options.seed, kDeadAllowance, !proxy);
    run_rounds(world, *server, report, options);
    report.figures.rss_end_kib = server->resident_kib();
    check_memory(world, report);
    const std::string stop = server->stop(world);
    if (!stop.empty()) report.fail(-1, stop);
    report.print_figures(world.replays_kept());
  }
  if (proxy) {
    proxy->stop();
    const LossyProxy::Counts& c = proxy->counts();
    std::printf(
        "proxy: %llu forwarded, %llu dropped, %llu duplicated, %llu delayed, %llu reordered\n",
        static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.delayed),
        static_cast<unsigned long long>(c.reordered));
  }
  return report.failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  if (enet_initialize() != 0) return 1;
  const int status = run(options);
  enet_deinitialize();
  return status;
}
