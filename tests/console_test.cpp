// The console without Allegro: Escape read from a terminal, the terminal's mode taken and given
// back, and SIGINT and SIGTERM turned into stop requests. The terminal is a pseudo-terminal.

#include "app/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class TerminalEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    ASSERT_NE(cooked.c_lflag & ICANON, 0u);
    ASSERT_NE(cooked.c_lflag & ECHO, 0u);
  }
  void TearDown() override {
    close(master);
    close(slave);
  }

  // Types `keys` and waits, up to a bound, until they can be read on the terminal's side.
  void type(const std::string& keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    pollfd ready{slave, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the keys never reached the terminal";
  }

  tcflag_t local_flags() const {
    termios mode{};
    tcgetattr(slave, &mode);
    return mode.c_lflag;
  }

  int master = -1;
  int slave = -1;
  termios cooked{};
};

TEST_F(TerminalEscapeTest, RawWithoutEchoButSignalsKeptThenRestored) {
  {
    TerminalEscape escape(slave);
    ASSERT_TRUE(escape.active());
    EXPECT_EQ(local_flags() & (ICANON | ECHO), 0u);
    EXPECT_NE(local_flags() & ISIG, 0u) << "Ctrl-C must still raise SIGINT";
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, cooked.c_lflag);
  EXPECT_EQ(after.c_iflag, cooked.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], cooked.c_cc[VMIN]);
}

TEST_F(TerminalEscapeTest, OnlyTheEscapeKeyItselfCounts) {
  struct Case {
    const char* name;
    std::string keys;
    bool escape;
  };
  const Case cases[] = {
      {"escape alone", "\x1b", true},       {"after other keys", "abc\x1b", true},
      {"twice", "\x1b\x1b", true},          {"arrow up", "\x1b[A", false},
      {"function key F1", "\x1bOP", false}, {"plain keys", "q\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEscape escape(slave);
    ASSERT_TRUE(escape.active());
    type(c.keys);
    EXPECT_EQ(escape.pressed(), c.escape);
    EXPECT_EQ(escape.pressed(), c.escape) << "the answer must stay";
  }
}

TEST_F(TerminalEscapeTest, NothingTypedMeansNoEscapeAndNoWait) {
  TerminalEscape escape(slave);
  EXPECT_FALSE(escape.pressed());
}

TEST(TerminalEscape, NotATerminalIsLeftAlone) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "\x1b", 1), 1);
  {
    TerminalEscape escape(pipe_ends[0]);
    EXPECT_FALSE(escape.active());
    EXPECT_FALSE(escape.pressed());
  }
  // The byte is still there: nothing read the pipe.
  pollfd ready{pipe_ends[0], POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 1);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// Each in a child of its own, since the request cannot be taken back.
TEST(StopSignals, InterruptAndTerminateOnlyRequestAStop) {
  const int signals[] = {SIGINT, SIGTERM};
  for (int signal : signals) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          stop_on_signals();
          raise(signal);  // Handled before raise returns.
          std::exit(stop_requested() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
