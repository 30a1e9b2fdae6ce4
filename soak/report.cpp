/*
 * Failure reports and end-of-run figures for the soak, printed to stdout and flushed at once.
 * Times are seconds since the Report was built.
 */
#include "soak/report.h"

#include <cstdio>

// The steady clock is used so that changes to the wall clock do not skew the reported times.
Report::Report(std::uint32_t seed) : seed(seed), start(std::chrono::steady_clock::now()) {}

double Report::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report::fail(int actor, const std::string& what, const std::string& expected,
                  const std::string& got) {
  // The first few tell the story; the rest are mostly their echoes.
  if (++failure_count > 3) return;
  // failure_count still grows for every failure past the third, so failures() gives the true total
  // while only the first three are printed; should_stop() turns true at the third.
  std::printf("FAILURE (seed %u, %.3f s, client %d): %s", seed, seconds(), actor, what.c_str());
  // The expected/got pair is printed only when either side has text.
  if (!expected.empty() || !got.empty())
    std::printf("\n  expected: %s\n  got:      %s", expected.c_str(), got.c_str());
  std::printf("\n");
  // Flushed at once, so a failure stays visible even if the run then hangs or is killed.
  std::fflush(stdout);
}

void Report::print_figures(std::uint64_t replays_kept) const {
  const Figures& f = figures;
  std::printf("seed %u, %.1f s, %d failure(s)\n", seed, seconds(), failure_count);
  // Either RSS figure prints as -1 when it was never filled in.
  std::printf("server RSS: %ld KiB after warm-up, %ld KiB at the end\n", f.rss_start_kib,
              f.rss_end_kib);
  // Each counter is cast to unsigned long long to match %llu, whatever type std::uint64_t is on
  // the platform.
  std::printf("messages: %llu sent, %llu received\n",
              static_cast<unsigned long long>(f.messages_sent),
              static_cast<unsigned long long>(f.messages_received));
  std::printf(
      "connects %llu (1.2: %llu; failed %llu), deaths %llu, leaves %llu, moves %llu, garbage "
      "%llu\n",
      static_cast<unsigned long long>(f.connects), static_cast<unsigned long long>(f.connects_1_2),
      static_cast<unsigned long long>(f.failed_connects), static_cast<unsigned long long>(f.deaths),
      static_cast<unsigned long long>(f.leaves), static_cast<unsigned long long>(f.moves),
      static_cast<unsigned long long>(f.garbage));
  std::printf("replay actions: %llu sent, at most %llu kept at the end\n",
              static_cast<unsigned long long>(f.replays_sent),
              static_cast<unsigned long long>(replays_kept));
  std::printf("relays checked %llu, owed deliveries met %llu, game starts %llu\n",
              static_cast<unsigned long long>(f.relays_checked),
              static_cast<unsigned long long>(f.deliveries_owed),
              static_cast<unsigned long long>(f.games_started));
  std::printf("quiet points %llu, population tables checked %llu\n",
              static_cast<unsigned long long>(f.quiet_points),
              static_cast<unsigned long long>(f.room_data_checked));
  std::fflush(stdout);
}
