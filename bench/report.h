// The result table: one row per figure, the server's value beside the floor's and their ratio,
// or beside nothing and its ratio to another figure of the server's, which the row's note names.

#ifndef BENCH_REPORT_H_
#define BENCH_REPORT_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// What the ratio server / floor should be, when the figure has a goal.
struct Goal {
  enum Kind { kNone, kAtMost, kAtLeast };
  Kind kind = kNone;
  double limit = 0;
};

struct Row {
  std::string workload;          // "rtt 126"
  std::string figure;            // "p50 (us)"
  std::optional<double> server;  // Empty when the run failed or was not made.
  std::optional<double> floor;
  Goal goal;
  std::optional<double> versus;  // When set, the ratio is server / versus, not server / floor.
  std::string note;              // Shown instead of the goal.
};

// Prints the rows as an aligned table with ratio and goal columns.
void print_table(const std::vector<Row>& rows, std::ostream& out);

#endif  // BENCH_REPORT_H_
