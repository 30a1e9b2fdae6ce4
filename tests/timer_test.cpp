// The server's own tick clock: the thread that advances the tick counter when Allegro's timer is
// not there. Run under ThreadSanitizer too, with a reader on another thread as the server has.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "app/tick_clock.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 1193181 / 1000: about a millisecond, so that a short run sees many ticks.
constexpr std::uint32_t kFastPeriod = TIMER_UNITS_PER_SECOND / 1000;

TEST(TickClock, TicksFallDueWithoutAccumulatedRounding) {
  struct Case {
    const char* name;
    std::uint64_t tick;
    std::uint32_t period;
    nanoseconds due;
  };
  const Case cases[] = {
      {"first tick", 1, 79545, nanoseconds(66'666'331)},
      {"fifteen ticks", 15, 79545, nanoseconds(999'994'971)},
      // 1193181 periods of 79545 units are exactly 79545 seconds.
      {"whole seconds", 1193181, 79545, seconds(79545)},
      // 2^32 ticks, nine years at 15 a second: the product would overflow nanoseconds early.
      {"counter wraps", std::uint64_t{1} << 32, 79545, nanoseconds(286'329'713'229'023'928)},
      {"one second in units", 1, TIMER_UNITS_PER_SECOND, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TickClock::due_after(c.tick, c.period).count(), c.due.count());
  }
}

TEST(TickClock, AdvancesTheCounterUntilStopped) {
  std::atomic<std::uint32_t> counter{0};
  std::atomic<bool> reader_done{false};
  std::atomic<bool> went_backwards{false};
  const auto begin = std::chrono::steady_clock::now();
  TickClock clock(&counter, kFastPeriod);

  // Reads as the server does, from another thread, until it has seen enough ticks.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    std::uint32_t last = 0;
    while (last < 50 && std::chrono::steady_clock::now() < deadline) {
      const std::uint32_t now = counter.load(std::memory_order_relaxed);
      if (now < last) went_backwards = true;
      last = now;
      std::this_thread::yield();
    }
    reader_done = true;
  });
  reader.join();
  clock.stop();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const std::uint32_t final_count = counter.load(std::memory_order_relaxed);

  EXPECT_TRUE(reader_done);
  EXPECT_FALSE(went_backwards);
  EXPECT_GE(final_count, 50u) << "the clock did not advance within the bound";
  // Tick k falls due k periods after the start, never sooner: the clock cannot run ahead.
  const auto allowed = elapsed / TickClock::due_after(1, kFastPeriod) + 1;
  EXPECT_LE(final_count, static_cast<std::uint64_t>(allowed));
  // Stopped and joined: nothing writes the counter any more.
  clock.stop();
  EXPECT_EQ(counter.load(std::memory_order_relaxed), final_count);
}

std::atomic<std::uint32_t> hook_calls{0};
void count_hook_call() { hook_calls.fetch_add(1, std::memory_order_relaxed); }

// The main loop sleeps until the clock's hook wakes it, so every tick must call it.
TEST(TickClock, CallsItsHookAfterEveryTick) {
  std::atomic<std::uint32_t> counter{0};
  TickClock clock(&counter, kFastPeriod, count_hook_call);
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (hook_calls.load() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  clock.stop();
  EXPECT_GE(hook_calls.load(), 20u);
  EXPECT_EQ(hook_calls.load(), counter.load());
}

TEST(TickClock, StopsPromptlyInTheMiddleOfALongPeriod) {
  std::atomic<std::uint32_t> counter{0};
  // The longest period, about an hour: a stop() that waited for the tick would outlast the
  // test's timeout.
  TickClock clock(&counter, 0xFFFFFFFFu);
  clock.stop();
  EXPECT_EQ(counter.load(std::memory_order_relaxed), 0u);
}

}  // namespace
