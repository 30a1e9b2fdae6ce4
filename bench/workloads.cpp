#include "bench/workloads.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "net/byte_order.h"
#include "net/protocol.h"
#include "server/limits.h"

namespace {

constexpr std::size_t kChatLength = 64;
constexpr std::size_t kReplayLength = 11;
constexpr auto kSampleInterval = std::chrono::milliseconds(10);

double percentile(const std::vector<double>& sorted, double fraction) {
  // Nearest rank.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

bool lost_someone(ClientPool& pool, std::string* error) {
  if (pool.lost_count() == 0) return false;
  *error = std::to_string(pool.lost_count()) + " clients lost their connection";
  return true;
}

// Keeps each sender within the server's flood limits, above which the server disconnects it:
// messages from one sender at most 80 % of its message rate and of its delivery rate in a room
// of `senders`, evenly spaced. The floor gets the same pace, so that the two compare.
class Pacer {
 public:
  explicit Pacer(int senders)
      : gap(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / per_second(senders)))),
        next(static_cast<std::size_t>(senders), Clock::now()) {}

  static double per_second(int senders) {
    return 0.8 * std::min<double>(NETWORK_FLOOD_MESSAGES_PER_SECOND,
                                  double{NETWORK_FLOOD_DELIVERIES_PER_SECOND} / senders);
  }

  bool ready(int c, Clock::time_point now) const {
    return now >= next[static_cast<std::size_t>(c)];
  }
  void sent(int c, Clock::time_point now) {
    Clock::time_point& at = next[static_cast<std::size_t>(c)];
    at = std::max(at, now) + gap;
  }

 private:
  const Clock::duration gap;
  std::vector<Clock::time_point> next;  // By sender: the earliest time of its next message.
};

// The bookkeeping of the fanout: who has received what, and how much is still under way.
struct FanoutLedger {
  FanoutLedger(int clients, std::uint32_t per_client)
      : n(clients),
        per_client(per_client),
        copies(static_cast<std::size_t>(clients) * per_client),
        next_expected(static_cast<std::size_t>(clients) * clients),
        sent(static_cast<std::size_t>(clients)) {}

  std::uint64_t total() const { return copies.size(); }
  bool done() const { return completed == total(); }

  // Senders number their actions 0, 1, ...; an action's id tells sender and sequence apart.
  void take(int receiver, int sender, std::uint32_t sequence, std::uint32_t id) {
    std::uint32_t& expected = next_expected[static_cast<std::size_t>(receiver) * n + sender];
    if (sequence != expected || id != sequence * static_cast<std::uint32_t>(n) + sender ||
        id >= copies.size()) {
      ++errors;
      return;
    }
    ++expected;
    ++deliveries;
    if (++copies[id] == static_cast<std::uint32_t>(n)) {
      ++completed;
      --in_flight;
    }
  }

  const int n;
  const std::uint32_t per_client;
  std::vector<std::uint32_t> copies;         // By action id: clients that have it.
  std::vector<std::uint32_t> next_expected;  // By receiver and sender.
  std::vector<std::uint32_t> sent;           // By sender.
  std::uint64_t completed = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t errors = 0;  // Actions out of order, unknown or corrupted.
  int in_flight = 0;
};

void send_action(ClientPool& pool, FanoutLedger& ledger, int c) {
  std::uint8_t action[kReplayLength] = {SKELNET_REPLAY_DATA,
                                        static_cast<std::uint8_t>(pool[c].number), 0};
  const std::uint32_t sequence = ledger.sent[static_cast<std::size_t>(c)]++;
  put_u32(action + 3, sequence);
  put_u32(action + 7,
          sequence * static_cast<std::uint32_t>(ledger.n) + static_cast<std::uint32_t>(c));
  pool.send(c, action, sizeof action);
  ++ledger.in_flight;
}

// Tops the messages under way up to the cap, one per client in turn, as far as the pace allows.
void send_more(ClientPool& pool, FanoutLedger& ledger, Pacer& pacer, int in_flight, int* cursor) {
  const auto now = Clock::now();
  for (int k = 0; k < ledger.n && ledger.in_flight < in_flight; ++k) {
    const int c = *cursor;
    *cursor = (c + 1) % ledger.n;
    if (ledger.sent[static_cast<std::size_t>(c)] >= ledger.per_client || !pacer.ready(c, now))
      continue;
    send_action(pool, ledger, c);
    pacer.sent(c, now);
  }
}

// One chat line at a time: which line is under way and how many clients still wait for it.
struct ChatProbe {
  void take(const std::uint8_t* data, std::size_t length) {
    if (length != kChatLength || data[0] != SKELNET_CHAT_MESSAGE) return;
    if (get_u32(data + 1) != current) {
      ++errors;
    } else if (--waiting == 0) {
      last_copy = Clock::now();
    }
  }

  std::uint32_t current = 0;  // Number of the line under way, in bytes 1 to 4 of the line.
  int waiting = 0;            // Clients without their copy yet.
  int errors = 0;             // Copies of another line than the one under way.
  Clock::time_point last_copy;
};

// Client `c` sends the next line once its pace allows; waits until every client has it.
// `micros`: how long that took.
bool time_one_line(ClientPool& pool, int c, Pacer& pacer, ChatProbe& probe,
                   Clock::time_point deadline, double* micros, std::string* error) {
  if (!pool.pump_until([&] { return pacer.ready(c, Clock::now()); }, deadline)) {
    *error = "no time left for chat line " + std::to_string(probe.current + 1);
    return false;
  }
  std::uint8_t line[kChatLength];
  std::fill(std::begin(line), std::end(line), 'x');
  line[0] = SKELNET_CHAT_MESSAGE;
  put_u32(line + 1, ++probe.current);
  probe.waiting = pool.size();
  const auto sent = Clock::now();
  pool.send(c, line, sizeof line);
  pacer.sent(c, sent);
  const bool arrived =
      pool.pump_until([&] { return probe.waiting == 0 || probe.errors > 0; }, deadline);
  if (lost_someone(pool, error)) return false;
  if (!arrived || probe.errors > 0) {
    *error = "chat line " + std::to_string(probe.current) + " reached " +
             std::to_string(pool.size() - probe.waiting) + " of " + std::to_string(pool.size()) +
             " clients, " + std::to_string(probe.errors) + " copies of other lines";
    return false;
  }
  *micros = std::chrono::duration<double, std::micro>(probe.last_copy - sent).count();
  return true;
}

std::string fanout_shortfall(const FanoutLedger& ledger) {
  return "fanout stopped at " + std::to_string(ledger.completed) + " of " +
         std::to_string(ledger.total()) + " actions delivered to everyone, " +
         std::to_string(ledger.errors) + " out of order";
}

}  // namespace

double fanout_pace(int senders) { return Pacer::per_second(senders) * senders * senders; }

bool run_rtt(ClientPool& pool, int lines, Clock::time_point deadline, RttFigures* out,
             std::string* error) {
  ChatProbe probe;
  pool.set_handler(
      [&](int, const std::uint8_t* data, std::size_t length) { probe.take(data, length); });
  // The first lines warm up ENet's round-trip estimates and the caches; they are not counted.
  const int warmup = std::min(50, lines / 10 + 1);
  std::vector<double> samples;
  Pacer pacer(pool.size());
  for (int i = 0; i < warmup + lines; ++i) {
    double micros = 0;
    // The clients take turns, each well within its flood limits.
    if (!time_one_line(pool, i % pool.size(), pacer, probe, deadline, &micros, error)) return false;
    if (i >= warmup) samples.push_back(micros);
  }
  pool.set_handler(nullptr);
  std::sort(samples.begin(), samples.end());
  *out = {percentile(samples, 0.5), percentile(samples, 0.99), samples.back()};
  return true;
}

bool run_fanout(ClientPool& pool, std::uint64_t messages, int in_flight,
                const std::function<void()>& sample, Clock::time_point deadline, FanoutFigures* out,
                std::string* error) {
  const int n = pool.size();
  FanoutLedger ledger(n, static_cast<std::uint32_t>((messages + n - 1) / n));
  std::vector<int> index_of_number(256, -1);
  for (int i = 0; i < n; ++i) index_of_number[static_cast<std::size_t>(pool[i].number)] = i;
  pool.set_handler([&](int receiver, const std::uint8_t* data, std::size_t length) {
    if (length != kReplayLength || data[0] != SKELNET_REPLAY_DATA) return;
    const int sender = index_of_number[data[1]];
    if (sender < 0) {
      ++ledger.errors;
      return;
    }
    ledger.take(receiver, sender, get_u32(data + 3), get_u32(data + 7));
  });
  const auto start = Clock::now();
  auto next_sample = start;
  int cursor = 0;
  Pacer pacer(n);
  for (unsigned pass = 0; !ledger.done() && ledger.errors == 0; ++pass) {
    send_more(pool, ledger, pacer, in_flight, &cursor);
    pool.pump();
    if (pass % 64 != 0) continue;
    const auto now = Clock::now();
    if (now > deadline || lost_someone(pool, error)) break;
    if (now >= next_sample) {
      sample();
      next_sample = now + kSampleInterval;
    }
  }
  const auto end = Clock::now();
  pool.set_handler(nullptr);
  if (!ledger.done() || ledger.errors > 0) {
    if (error->empty()) *error = fanout_shortfall(ledger);
    return false;
  }
  *out = {ledger.deliveries, std::chrono::duration<double>(end - start).count()};
  return true;
}

bool run_idle(ClientPool& pool, Clock::duration length, std::string* error) {
  pool.set_handler(nullptr);
  const auto end = Clock::now() + length;
  // Idle clients need no spinning; ENet's pings still go out on every sweep.
  while (Clock::now() < end) pool.pump_waiting(5);
  return !lost_someone(pool, error);
}
