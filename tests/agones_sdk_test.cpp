// The Agones SDK client against a stand-in sidecar, driven by the loop of an in-process server
// with real clients. The timings are shortened so that each test runs in about a second.

#include "ops/agones_sdk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/agones_stand_in.h"
#include "testkit/loopback.h"
#include "testkit/setup.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Shortened timings shared by every test here. The stopped-loop test waits four of its health
// periods.
constexpr AgonesTiming kQuick{milliseconds(200), milliseconds(100), milliseconds(50),
                              milliseconds(200), milliseconds(5000)};
const std::string kCounterPath = "/v1beta1/counters/players";

// The count is written as a quoted string, so count_body(3) gives {"count": "3"}.
std::string count_body(int players) { return "{\"count\": \"" + std::to_string(players) + "\"}"; }

// Durations are turned into fractional milliseconds for printing and for the interval checks.
double millis(steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class AgonesSdkTest : public Loopback {
 protected:
  // After each base pump, the SDK client gets a pass as the server loop would give it. While
  // loop_runs is false, the client still exists but gets no passes, which stands for a hung loop.
  void pump() override {
    Loopback::pump();
    if (sdk && loop_runs) sdk->after_pass(*server, steady_clock::now());
  }

  // Replaces any earlier client. Its log goes to sdk_log, which lines_with searches.
  void start_sdk(std::uint16_t sdk_port) {
    sdk = std::make_unique<AgonesSdk>(sdk_port, sdk_log, kQuick);
  }

  // Pumps for `length`, whatever happens.
  void run_for(steady_clock::duration length) {
    // Unlike wait_until, this has no condition and only lets time pass while everything is pumped.
    const auto end = steady_clock::now() + length;
    while (steady_clock::now() < end) pump();
  }

  // Counts lines, not occurrences, so a line that holds the text twice counts once.
  std::size_t lines_with(const std::string& text) const {
    std::istringstream in(sdk_log.str());
    std::size_t found = 0;
    for (std::string line; std::getline(in, line);) found += line.find(text) != std::string::npos;
    return found;
  }

  std::ostringstream sdk_log;
  std::unique_ptr<AgonesSdk> sdk;
  bool loop_runs = true;  // False: the loop hangs, the SDK client stays.
};

TEST(AgonesSdkPort, OnlyDecimalPortNumbers) {
  struct Case {
    const char* value;
    int port;  // 0: refused.
  };
  // Only plain decimal from 1 to 65535 is accepted. Leading zeros, signs, spaces, hex, trailing
  // characters and out-of-range values are refused.
  const Case cases[] = {{"9358", 9358}, {"1", 1},   {"65535", 65535}, {"0", 0},
                        {"65536", 0},   {"", 0},    {"-1", 0},        {"9358x", 0},
                        {" 93", 0},     {"+93", 0}, {"0x24", 0},      {"000009358", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    const auto port = agones_sdk_port(c.value);
    // value_or(0) turns a refusal into 0, which is the table's mark for refused.
    EXPECT_EQ(port.value_or(0), c.port);
  }
}

TEST_F(AgonesSdkTest, ReadyOnceHealthOnCadenceAndPlayersCounted) {
  AgonesStandIn sidecar;
  ASSERT_TRUE(sidecar.listening());
  start_sdk(sidecar.port());
  ASSERT_TRUE(wait_until([&] { return !sidecar.requests_to("POST", "/ready").empty(); }, "ready"));
  const auto last_count = [&] {
    const auto patches = sidecar.requests_to("PATCH", kCounterPath);
    return patches.empty() ? std::string() : patches.back().body;
  };
  ASSERT_TRUE(wait_until([&] { return last_count() == count_body(0); }, "count 0"));

  // Three players join, and the third is kept so that one can leave. The count must go to 3 and
  // then back to 2.
  join();
  join();
  EnetClient& leaving = join();
  ASSERT_TRUE(wait_until([&] { return last_count() == count_body(3); }, "count 3"));
  leaving.disconnect();
  ASSERT_TRUE(wait_until([&] { return last_count() == count_body(2); }, "count 2"));

  // Nothing changes: no more updates of the counter, and the pings go on.
  const std::size_t patches = sidecar.requests_to("PATCH", kCounterPath).size();
  // One quiet second must bring no counter update and no second ready, while the health pings go
  // on.
  run_for(milliseconds(1000));
  EXPECT_EQ(sidecar.requests_to("PATCH", kCounterPath).size(), patches);
  EXPECT_EQ(sidecar.requests_to("POST", "/ready").size(), 1u);
  EXPECT_EQ(sidecar.requests_to("POST", "/ready").front().body, "{}");

  const auto pings = sidecar.requests_to("POST", "/health");
  // At least four pings must arrive. Their intervals are printed for reading and must each stay
  // above 150 ms.
  ASSERT_GE(pings.size(), 4u);
  std::printf("health pings %zu, intervals (ms):", pings.size());
  for (std::size_t i = 1; i < pings.size(); ++i) {
    const double interval = millis(pings[i].at - pings[i - 1].at);
    std::printf(" %.0f", interval);
    // Due times come from the loop's clock; arrivals jitter by a pass or so.
    EXPECT_GT(interval, 150) << "ping " << i;
  }
  std::printf("\n");
  const auto counts = sidecar.requests_to("PATCH", kCounterPath);
  // Counter updates must be more than 75 ms apart, even when the player count changes quickly.
  for (std::size_t i = 1; i < counts.size(); ++i)
    EXPECT_GT(millis(counts[i].at - counts[i - 1].at), 75) << "counter update " << i;
}

TEST_F(AgonesSdkTest, NoHealthOnceTheLoopStops) {
  AgonesStandIn sidecar;
  start_sdk(sidecar.port());
  ASSERT_TRUE(
      wait_until([&] { return sidecar.requests_to("POST", "/health").size() >= 2; }, "two pings"));
  // From here on the SDK client gets no passes. After a short grace for a ping already under way,
  // four health periods must bring no new ping, so pings depend on the passes.
  loop_runs = false;
  run_for(milliseconds(100));  // A ping under way may still arrive.
  const std::size_t pings = sidecar.requests_to("POST", "/health").size();
  run_for(kQuick.health_period * 4);
  EXPECT_EQ(sidecar.requests_to("POST", "/health").size(), pings);
}

TEST_F(AgonesSdkTest, AbsentAtStartThenPresent) {
  // A free port with no listener stands for a sidecar that is absent. One player joins, so the
  // count to arrive later is 1.
  const std::uint16_t sdk_port = free_tcp_port();
  ASSERT_NE(sdk_port, 0);
  start_sdk(sdk_port);
  join();
  run_for(milliseconds(600));
  // Across 600 ms of failed attempts, unreachable is logged once, not once per attempt.
  EXPECT_EQ(lines_with("unreachable"), 1u) << sdk_log.str();

  AgonesStandIn sidecar(sdk_port);
  ASSERT_TRUE(sidecar.listening());
  // Ready retries back off to longest_retry; the count waits for nothing but its period.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto patches = sidecar.requests_to("PATCH", kCounterPath);
        return !sidecar.requests_to("POST", "/ready").empty() && !patches.empty() &&
               patches.back().body == count_body(1);
      },
      "ready and count 1"));
  EXPECT_EQ(lines_with("unreachable"), 1u) << sdk_log.str();
  EXPECT_EQ(lines_with("answers again"), 1u) << sdk_log.str();
  EXPECT_EQ(sidecar.requests_to("POST", "/ready").size(), 1u);
}

TEST_F(AgonesSdkTest, SlowSidecarLeavesTheGameAlone) {
  AgonesStandIn sidecar(0, milliseconds(1500));
  start_sdk(sidecar.port());
  const auto room = room_of(2);
  // At least three requests must be under way before any timing starts, so the slow answers
  // overlap the chat.
  ASSERT_TRUE(wait_until([&] { return sidecar.requests().size() >= 3; }, "requests under way"));

  std::vector<double> round_trips;
  const auto end = steady_clock::now() + milliseconds(1000);
  // For one second, the same chat line is sent again and again. Each round trip is timed until
  // both players hold the line, so an SDK client that held up the loop would show as long round
  // trips or a timeout.
  while (steady_clock::now() < end) {
    const auto sent = steady_clock::now();
    const Bytes line = chat(room[0]->number, "ping");
    room[0]->send(line);
    const auto has_line = [&](const EnetClient* c) {
      return std::find(c->inbox.begin(), c->inbox.end(), line) != c->inbox.end();
    };
    ASSERT_TRUE(wait_until([&] { return has_line(room[0]) && has_line(room[1]); }, "the line"));
    round_trips.push_back(millis(steady_clock::now() - sent));
    // Emptying the inboxes keeps the next identical line from matching the one before it.
    for (EnetClient* client : room) client->inbox.clear();
    run_for(milliseconds(20));  // A lively chat, well within the flood limits.
  }
  std::sort(round_trips.begin(), round_trips.end());
  std::printf(
      "round trip of a chat line with the sidecar answering after 1.5 s: %zu lines, p50 %.3f ms, "
      "max "
      "%.3f ms\n",
      round_trips.size(), round_trips[round_trips.size() / 2], round_trips.back());
  // Ready still arrives in the end, and no unreachable line is logged, so a slow answer is not
  // treated as an absent sidecar.
  ASSERT_TRUE(wait_until([&] { return !sidecar.requests_to("POST", "/ready").empty(); }, "ready"));
  EXPECT_EQ(lines_with("unreachable"), 0u) << sdk_log.str();
}

}  // namespace
