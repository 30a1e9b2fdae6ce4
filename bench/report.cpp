/*
 * Formats result rows into a fixed-width table. Each row's server and floor values share a number
 * of decimals chosen from those two values. Its ratio is server over versus when versus is set,
 * otherwise server over floor, always with two decimals. The goal column shows the note if there
 * is one, otherwise the bound and, when a ratio exists, whether the bound was met.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string number(std::optional<double> value, int decimals) {
  // An empty value, such as a failed run, prints as "-".
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// Counts and large figures need no decimals; small ones do.
int decimals_for(std::optional<double> a, std::optional<double> b) {
  // An empty value counts as whole. For example, 12 and 30 give 0 decimals, 3.5 and 40 give 1, and
  // 0.42 and 0.9 give 2.
  const auto whole = [](std::optional<double> v) { return !v || *v == static_cast<long>(*v); };
  if (whole(a) && whole(b)) return 0;
  const double larger = std::max(a.value_or(0), b.value_or(0));
  return larger >= 1000 ? 0 : larger >= 10 ? 1 : 2;
}

std::optional<double> ratio(const Row& row) {
  const std::optional<double> base = row.versus ? row.versus : row.floor;
  // No ratio without a server value or with a base of zero or less, so the division never divides
  // by zero.
  if (!row.server || !base || *base <= 0) return std::nullopt;
  return *row.server / *base;
}

std::string goal_text(const Row& row) {
  if (!row.note.empty()) return row.note;
  if (row.goal.kind == Goal::kNone) return "";
  const std::string limit = number(row.goal.limit, 2);
  const std::string text = (row.goal.kind == Goal::kAtMost ? "<= " : ">= ") + limit;
  const auto r = ratio(row);
  if (!r) return text;
  // For example, an at-most goal of 1.50 with ratio 1.32 is met, and with ratio 1.80 it is MISSED.
  const bool met = row.goal.kind == Goal::kAtMost ? *r <= row.goal.limit : *r >= row.goal.limit;
  return text + (met ? "  met" : "  MISSED");
}

}  // namespace

void print_table(const std::vector<Row>& rows, std::ostream& out) {
  // Rows longer than 160 bytes are truncated by snprintf.
  char line[160];
  std::snprintf(line, sizeof line, "%-16s %-24s %12s %12s %8s  %s\n", "workload", "figure",
                "skelvoserv", "floor", "ratio", "goal");
  out << line;
  for (const Row& row : rows) {
    const int decimals = decimals_for(row.server, row.floor);
    std::snprintf(line, sizeof line, "%-16s %-24s %12s %12s %8s  %s\n", row.workload.c_str(),
                  row.figure.c_str(), number(row.server, decimals).c_str(),
                  number(row.floor, decimals).c_str(), number(ratio(row), 2).c_str(),
                  goal_text(row).c_str());
    out << line;
  }
  out.flush();
}
