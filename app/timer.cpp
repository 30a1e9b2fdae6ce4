#include "app/timer.h"

#include <memory>

#include <allegro.h>

#include "app/wakeup.h"

std::atomic<std::uint32_t> timer_ticks{0};

namespace {

std::unique_ptr<TickClock> own_clock;

}  // namespace

void timer_increment_ticks() {
  timer_ticks.fetch_add(1, std::memory_order_relaxed);
  // A tick may make an update due; the main loop is not left waiting for its next datagram.
  wake_main_loop();
}

void timer_start(bool allegro_up) {
  if (allegro_up) {
    install_int_ex(timer_increment_ticks, TIMER_PERIOD);
  } else {
    own_clock = std::make_unique<TickClock>(&timer_ticks, TIMER_PERIOD, wake_main_loop);
  }
}

void timer_stop() { own_clock.reset(); }
