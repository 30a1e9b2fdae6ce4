#include "app/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <iterator>

#include "app/wakeup.h"

namespace {

constexpr char kEscape = '\x1b';

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need it");

void on_stop_signal(int) {
  stop_flag.store(true, std::memory_order_relaxed);
  wake_main_loop();
}

// The mode the terminal had before we took it over, for the exit and signal paths.
int saved_fd = -1;
termios saved_mode{};
std::atomic<bool> terminal_taken{false};

// Signals that end the process without passing through main's shutdown.
constexpr int kFatalSignals[] = {SIGHUP, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
struct sigaction previous_actions[std::size(kFatalSignals)];

// Async-signal-safe, and puts the mode back at most once.
void restore_terminal() {
  if (terminal_taken.exchange(false)) tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

bool is_fault(int signal, const siginfo_t* info) {
  const bool synchronous =
      signal == SIGILL || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV;
  return synchronous && info->si_code > 0;
}

// Puts the terminal back, then lets the signal take the course it had before: a fault comes
// back by itself when the instruction runs again, anything else is sent anew and arrives once
// this handler returns.
void on_fatal_signal(int signal, siginfo_t* info, void*) {
  restore_terminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == signal) sigaction(signal, &previous_actions[i], nullptr);
  if (!is_fault(signal, info)) raise(signal);
}

void catch_fatal_signals() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
}

void release_fatal_signals() {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
}

// Changing the mode of our controlling terminal from a background job would stop us (SIGTTOU).
bool in_background(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground != -1 && foreground != getpgrp();
}

}  // namespace

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return stop_flag.load(std::memory_order_relaxed); }

TerminalEscape::TerminalEscape(int fd) {
  assert(!terminal_taken.load());
  if (!isatty(fd) || in_background(fd) || tcgetattr(fd, &saved_mode) != 0) return;
  termios raw = saved_mode;
  // ISIG stays: Ctrl-C must still raise SIGINT. Without IXON a stray Ctrl-S cannot freeze the
  // log, and with it the server once the terminal's buffer is full.
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~IXON;
  raw.c_cc[VMIN] = 0;  // read() returns at once, with or without input.
  raw.c_cc[VTIME] = 0;
  saved_fd = fd;
  catch_fatal_signals();
  static const bool at_exit = std::atexit(restore_terminal) == 0;
  static_cast<void>(at_exit);
  terminal_taken.store(true);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    terminal_taken.store(false);
    release_fatal_signals();
    return;
  }
  this->fd = fd;
}

TerminalEscape::~TerminalEscape() {
  if (!active()) return;
  restore_terminal();
  release_fatal_signals();
}

bool TerminalEscape::pressed() {
  if (!active() || seen) return seen;
  // A key's sequence arrives in one burst; an escape byte followed by nothing but another escape
  // byte is the Escape key itself.
  bool after_escape = false;
  char bytes[64];
  ssize_t count;
  while ((count = read(fd, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      if (after_escape && bytes[i] == kEscape) seen = true;
      after_escape = bytes[i] == kEscape;
    }
  }
  if (after_escape) seen = true;
  return seen;
}
