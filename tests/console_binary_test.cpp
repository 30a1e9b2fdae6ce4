// The program's face to its operator, end to end: its command line, and Escape on its terminal
// when a display lets Allegro start (under Xvfb, skipped where Debian's xvfb is not installed).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child_process.h"
#include "testkit/program_wait.h"
#include "testkit/terminal.h"

namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// Binds the program's port on any address, as the program would, for as long as it lives.
class PortHolder {
 public:
  PortHolder() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(NETWORK_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PortHolder() {
    if (fd >= 0) close(fd);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int fd = -1;
  bool bound = false;
};

::testing::AssertionResult wait_for_exit(ChildProcess& process) {
  return wait_with_program(
      process, {}, [&] { return !process.running(); }, "the program to end");
}

// An empty `start` means nothing at all was written.
::testing::AssertionResult begins(const std::string& text, const std::string& start) {
  const bool ok = start.empty() ? text.empty() : text.starts_with(start);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wrote:\n" << text << "expected to begin:\n" << start;
}

// Options are answered before anything is opened: the test holds the port, and a program that
// tried to open it would say so and end with status 1.
TEST(SkelvoservCommandLine, OptionsAreAnsweredWithoutOpeningThePort) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // What standard output begins with; empty: nothing.
    std::string err;  // What standard error begins with; empty: nothing.
  };
  const std::string usage =
      "Usage: skelvoserv [--control PATH] [--state DIR] | --help | --version\n";
  const Case cases[] = {
      {"help", {"--help"}, 0, usage, ""},
      {"version", {"--version"}, 0, std::string("skelvoserv ") + SKELVO_VERSION + "\n", ""},
      {"unknown option", {"--port"}, 2, "", "skelvoserv: unexpected argument: --port\n" + usage},
      {"stray word", {"22934"}, 2, "", "skelvoserv: unexpected argument: 22934\n" + usage},
      {"help and more", {"--help", "--version"}, 2, "", "skelvoserv: only alone: --help\n" + usage},
      {"option and help",
       {"--control", "/tmp/c", "--help"},
       2,
       "",
       "skelvoserv: only alone: --help\n" + usage},
      {"missing value", {"--state"}, 2, "", "skelvoserv: missing value: --state\n" + usage},
      {"empty value", {"--control", ""}, 2, "", "skelvoserv: missing value: --control\n" + usage},
      {"given twice",
       {"--state", "/a", "--state", "/b"},
       2,
       "",
       "skelvoserv: given twice: --state\n" + usage},
  };
  PortHolder port;
  ASSERT_TRUE(port.bound || errno == EADDRINUSE) << std::strerror(errno);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {SKELVOSERV_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess program(argv);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for_exit(program));
    ASSERT_TRUE(WIFEXITED(program.status));
    EXPECT_EQ(WEXITSTATUS(program.status), c.status);
    EXPECT_TRUE(begins(program.out, c.out));
    EXPECT_TRUE(begins(program.err, c.err));
  }
}

// An X server of our own on a free display number, stopped in order so that it removes its lock.
class VirtualDisplay {
 public:
  VirtualDisplay() : server({kXvfb, "-displayfd", "1", "-nolisten", "tcp"}) {}
  ~VirtualDisplay() { server.stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N" once Xvfb is ready for clients, otherwise empty.
  std::string name() {
    const std::string number = server.read_line(20000);
    return number.empty() ? "" : ":" + number;
  }

 private:
  ChildProcess server;
};

// With a display, Allegro starts but opens no window, so its keyboard never sees a key: the
// terminal has to be read all the same.
TEST(SkelvoservConsole, EscapeOnItsTerminalStopsItUnderADisplay) {
  if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb here (Debian package xvfb)";
  VirtualDisplay display;
  const std::string name = display.name();
  ASSERT_FALSE(name.empty()) << "Xvfb did not start";

  Terminal terminal;
  ASSERT_TRUE(terminal.is_open());
  ChildOptions options;
  options.terminal = terminal.slave();
  // The kit starts its children without DISPLAY; env hands it on, then becomes the program.
  ChildProcess program({"/usr/bin/env", "DISPLAY=" + name, SKELVOSERV_BINARY}, options);
  ASSERT_TRUE(wait_with_program(
      program, {}, [&] { return program.out.find('\n') != std::string::npos; }, "the banner"));
  EXPECT_TRUE(terminal.is_raw()) << "the terminal is not taken";

  ASSERT_TRUE(terminal.type('\x1b'));
  ASSERT_TRUE(wait_for_exit(program)) << "Escape went unseen";
  ASSERT_TRUE(WIFEXITED(program.status));
  EXPECT_EQ(WEXITSTATUS(program.status), 0);
  EXPECT_TRUE(terminal.is_restored());
}

}  // namespace
