// The tick counter the server reads and the clock that advances it: Allegro's timer when Allegro
// is up, otherwise a clock thread of our own with the same period. Start and stop on main.

#ifndef APP_TIMER_H_
#define APP_TIMER_H_

#include <atomic>
#include <cstdint>

#include "app/tick_clock.h"
#include "net/protocol.h"

// 79545 units: 15.0001 ticks a second.
constexpr std::uint32_t TIMER_PERIOD = TIMER_UNITS_PER_SECOND / NETWORK_UPDATES_PER_SECOND;

// Ticks since the clock started; wraps at 2^32. Its one writer is the clock, the server reads it.
extern std::atomic<std::uint32_t> timer_ticks;

// The tick itself: adds one to timer_ticks and wakes the main loop.
void timer_increment_ticks();

// Starts the clock: Allegro's timer when `allegro_up`, else our own thread.
void timer_start(bool allegro_up);

// Stops our own thread, if it runs; Allegro's timer stops with allegro_exit.
void timer_stop();

#endif  // APP_TIMER_H_
