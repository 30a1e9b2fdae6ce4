// The server's own tick clock: a thread that adds one to a shared counter once a period, for
// when Allegro's timer is not available. Owned by whoever starts it; start and stop on one thread.

#ifndef APP_TICK_CLOCK_H_
#define APP_TICK_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Periods are counted in the units of Allegro's timer, so that both clocks take the same number.
constexpr std::uint32_t TIMER_UNITS_PER_SECOND = 1193181;

class TickClock {
 public:
  // Starts the thread. Tick k falls due `k` periods after this call, so a late wake-up is made
  // up at once and rounding never adds up. The counter wraps at 2^32. After each tick the thread
  // calls `on_tick`, when given.
  // Requires: `counter` outlives the clock; `period_units` > 0.
  TickClock(std::atomic<std::uint32_t>* counter, std::uint32_t period_units,
            void (*on_tick)() = nullptr);
  // Stops the clock.
  ~TickClock();

  TickClock(const TickClock&) = delete;
  TickClock& operator=(const TickClock&) = delete;

  // Stops the thread and joins it; the counter is not written afterwards. Idempotent.
  void stop();

  // How long after the start tick `tick` falls due, to the nanosecond below.
  static std::chrono::nanoseconds due_after(std::uint64_t tick, std::uint32_t period_units);

 private:
  void run(std::chrono::steady_clock::time_point start);

  std::atomic<std::uint32_t>* const counter;  // Written only by the thread, relaxed.
  const std::uint32_t period_units;           // 1/1193181 s each.
  void (*const on_tick)();                    // Called on the clock's thread; may be null.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // Guarded by mutex.
  std::thread thread;     // Last, so that it starts after everything it reads.
};

#endif  // APP_TICK_CLOCK_H_
