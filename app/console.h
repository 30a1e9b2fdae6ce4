// The console where Allegro does not run: SIGINT and SIGTERM as stop requests, and the Escape key
// read from a terminal on standard input. Main thread only, except where a function says so.

#ifndef APP_CONSOLE_H_
#define APP_CONSOLE_H_

// From now on SIGINT and SIGTERM only ask the main loop to stop. Replaces whatever handlers were
// installed before (Allegro installs its own), so call it after Allegro's initialisation.
void stop_on_signals();

// True once SIGINT or SIGTERM has arrived.
bool stop_requested();

// Escape typed on a terminal. While it lives the terminal is in raw mode without echo; Ctrl-C and
// the other keys that raise signals keep working. The saved mode is put back on destruction, at
// exit() and on the fatal signals (which then take their course as before). One at a time.
class TerminalEscape {
 public:
  // Takes `fd` over when it is a terminal and we are not in its background (where changing the
  // mode would stop the process); otherwise stays inactive.
  explicit TerminalEscape(int fd);
  ~TerminalEscape();

  TerminalEscape(const TerminalEscape&) = delete;
  TerminalEscape& operator=(const TerminalEscape&) = delete;

  bool active() const { return fd >= 0; }

  // Reads what has been typed, without waiting. True once Escape has been typed on its own: an
  // escape byte that starts a key's sequence (arrows, function keys) does not count.
  bool pressed();

 private:
  int fd = -1;  // -1 when inactive.
  bool seen = false;
};

#endif  // APP_CONSOLE_H_
