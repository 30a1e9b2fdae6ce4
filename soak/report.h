// The soak's verdicts and figures: every failure is printed at once with the seed, the time into
// the run and the client, so that a run can be replayed; the figures are printed at the end.
// Driver thread only.

#ifndef SOAK_REPORT_H_
#define SOAK_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>

struct Figures {
  long rss_start_kib = -1;
  long rss_end_kib = -1;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t connects = 0;
  std::uint64_t connects_1_2 = 0;  // Of those, by clients speaking ENet 1.2.
  std::uint64_t failed_connects = 0;
  std::uint64_t deaths = 0;
  std::uint64_t leaves = 0;
  std::uint64_t moves = 0;
  std::uint64_t garbage = 0;
  std::uint64_t replays_sent = 0;
  std::uint64_t relays_checked = 0;   // Relays received and checked against the model.
  std::uint64_t deliveries_owed = 0;  // Relays some client had to receive, and did.
  std::uint64_t games_started = 0;    // Game starts received, one per receiving client.
  std::uint64_t quiet_points = 0;
  std::uint64_t room_data_checked = 0;  // Population tables compared at quiet points.
};

class Report {
 public:
  explicit Report(std::uint32_t seed);

  // `actor` is the soak's client index, -1 for none.
  void fail(int actor, const std::string& what, const std::string& expected = {},
            const std::string& got = {});
  int failures() const { return failure_count; }
  // After a few failures the rest would only repeat them.
  bool should_stop() const { return failure_count >= 3; }
  double seconds() const;
  void print_figures(std::uint64_t replays_kept) const;

  const std::uint32_t seed;
  Figures figures;

 private:
  std::chrono::steady_clock::time_point start;
  int failure_count = 0;
};

#endif  // SOAK_REPORT_H_
