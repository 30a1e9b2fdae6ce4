/*
 * Wraps a pseudo-terminal pair and records the slave side's starting modes at construction. Each
 * query reads the slave's modes afresh and compares them with that record, so a test can see
 * whether the program made the terminal raw and later put it back.
 */
#include "testkit/terminal.h"

#include <pty.h>
#include <unistd.h>

Terminal::Terminal() {
  if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0 ||
      tcgetattr(slave_fd, &opened) != 0) {
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    // Both descriptors end at -1, so is_open() reports false and the destructor closes nothing.
    master_fd = slave_fd = -1;
  }
}

Terminal::~Terminal() {
  if (master_fd >= 0) close(master_fd);
  if (slave_fd >= 0) close(slave_fd);
}

bool Terminal::type(char key) const { return write(master_fd, &key, 1) == 1; }

termios Terminal::now() const {
  termios modes{};
  tcgetattr(slave_fd, &modes);
  return modes;
}

tcflag_t Terminal::line_modes() const { return now().c_lflag; }

bool Terminal::is_raw() const { return (line_modes() & (ICANON | ECHO)) == 0; }

bool Terminal::is_restored() const {
  const termios modes = now();
  return modes.c_lflag == opened.c_lflag && modes.c_iflag == opened.c_iflag;
}
