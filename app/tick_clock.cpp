/*
 * The constructor starts a thread that sleeps on a condition variable until each tick's deadline,
 * bumps the counter and calls on_tick. Deadlines are counted from the construction instant. stop
 * sets the flag under the mutex and notifies, so a pending wait ends at once, then joins.
 */
#include "app/tick_clock.h"

#include <cassert>

TickClock::TickClock(std::atomic<std::uint32_t>* counter, std::uint32_t period_units,
                     void (*on_tick)())
    : counter(counter),
      period_units(period_units),
      on_tick(on_tick),
      thread(&TickClock::run, this, std::chrono::steady_clock::now()) {
  assert(period_units > 0);
}

TickClock::~TickClock() { stop(); }

void TickClock::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

std::chrono::nanoseconds TickClock::due_after(std::uint64_t tick, std::uint32_t period_units) {
  // Whole seconds and the remainder apart: tick * period * 10^9 would overflow within hours.
  const std::uint64_t units = tick * period_units;
  const std::uint64_t seconds = units / TIMER_UNITS_PER_SECOND;
  const std::uint64_t rest = units % TIMER_UNITS_PER_SECOND;
  // For tick 15 and a period of 79545, units is 1193175, which gives 0 seconds and 999994971 ns.
  return std::chrono::seconds(seconds) +
         std::chrono::nanoseconds(rest * 1'000'000'000 / TIMER_UNITS_PER_SECOND);
}

void TickClock::run(std::chrono::steady_clock::time_point start) {
  std::unique_lock<std::mutex> lock(mutex);
  for (std::uint64_t tick = 1;; ++tick) {
    const auto due = start + due_after(tick, period_units);
    // The wait is true only when stopping is set, and a timeout returns false, so the tick is
    // counted.
    if (wake.wait_until(lock, due, [this] { return stopping; })) return;
    counter->fetch_add(1, std::memory_order_relaxed);
    // on_tick runs with the mutex held, so stop() waits for it before setting the flag.
    if (on_tick != nullptr) on_tick();
  }
}
