/*
 * One non-blocking eventfd is shared by signal handlers, the clock thread and the main loop. Each
 * write adds to its counter and makes it readable, and one read empties it.
 */
#include "app/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers read it");

}  // namespace

void wakeup_open() {
  // Run only on the main thread, before any waker, so the load and store need no lock.
  if (wake_fd.load() < 0) wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

int wakeup_fd() { return wake_fd.load(); }

void wake_main_loop() {
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter already means "woken"; nothing is lost when this write fails.
  const ssize_t written = write(fd, &one, sizeof one);
  static_cast<void>(written);
}

void wakeup_clear() {
  std::uint64_t count;
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) static_cast<void>(read(fd, &count, sizeof count));
}
