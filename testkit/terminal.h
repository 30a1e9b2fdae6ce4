// A pseudo-terminal for the program under test: the program is given slave() as its terminal,
// the test types on the master side and reads back the modes the program set and left.

#ifndef TESTKIT_TERMINAL_H_
#define TESTKIT_TERMINAL_H_

#include <termios.h>

class Terminal {
 public:
  // Opens the pair and notes the modes it starts with; is_open() tells.
  Terminal();
  ~Terminal();

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool is_open() const { return slave_fd >= 0; }
  int slave() const { return slave_fd; }
  // Types one key, as a user at the terminal would.
  bool type(char key) const;
  // The program reads keys one at a time, unechoed.
  bool is_raw() const;
  // The line and input modes are those the terminal was opened with.
  bool is_restored() const;
  // The line modes now.
  tcflag_t line_modes() const;

 private:
  termios now() const;

  int master_fd = -1;
  int slave_fd = -1;
  termios opened{};
};

#endif  // TESTKIT_TERMINAL_H_
