// Wakes the main loop from its wait between event passes: the stop signals and every tick of the
// clock call wake_main_loop(), so that a stop or a due update is handled at once.

#ifndef APP_WAKEUP_H_
#define APP_WAKEUP_H_

// Opens the wake-up descriptor. Call once on the main thread before anything may wake it.
void wakeup_open();

// The descriptor to wait on: readable once woken. -1 before wakeup_open().
int wakeup_fd();

// Safe from a signal handler and from any thread; does nothing before wakeup_open().
void wake_main_loop();

// Takes the wake-ups so far, after the wait; main thread.
void wakeup_clear();

#endif  // APP_WAKEUP_H_
