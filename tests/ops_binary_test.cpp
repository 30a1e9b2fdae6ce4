// The real program with its operators' services: skelvoctl's exit statuses against it, bans that
// outlive a restart, a damaged ban file that stops the start, and systemd's notifications read
// from a socket of the test's own.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child_process.h"
#include "testkit/program_wait.h"

namespace {

// A scratch directory, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/skelvo-ops-XXXXXX";
    // mkdtemp fills in the X's of pattern in place; path keeps the name it returns.
    path = mkdtemp(pattern);
  }
  // Removes the directory and everything below it through the shell.
  ~Scratch() { std::system(("rm -rf " + path).c_str()); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path;
};

class OpsBinary : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start_server() {
    // The control socket and the state directory both live in scratch, so the ban file is
    // scratch.path + "/bans".
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
        SKELVOSERV_BINARY, "--control", scratch.path + "/control", "--state", scratch.path});
    EXPECT_TRUE(server->started());
    return server;
  }

  ::testing::AssertionResult wait_for(ChildProcess& program, const std::function<bool()>& done,
                                      const std::string& what) {
    return wait_with_program(program, {}, done, what);
  }

  // Runs skelvoctl to its end.
  std::unique_ptr<ChildProcess> ctl(std::vector<std::string> arguments, ChildProcess& server) {
    arguments.insert(arguments.begin(), {SKELVOCTL_BINARY, "--socket", scratch.path + "/control"});
    auto program = std::make_unique<ChildProcess>(arguments);
    EXPECT_TRUE(program->started());
    EXPECT_TRUE(wait_for(
        *program, [&] { return server.pump(), !program->running(); }, "skelvoctl"));
    return program;
  }

  Scratch scratch;
};

TEST_F(OpsBinary, SkelvoctlExitsByOutcomeAndBansOutliveARestart) {
  auto server = start_server();
  // The first line the server prints is taken as the sign that it has started.
  ASSERT_FALSE(server->read_line(10000).empty());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // What standard output holds.
  };
  const Case cases[] = {
      {{"status"}, 0, "players 0 (ENet 1.3: 0, ENet 1.2: 0)"},
      {{"ban", "192.0.2.9/24", "--json"}, 2, ""},
      {{"kick"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"kick", "5"}, 3, ""},
      {{"ban", "192.0.2.9/24"}, 0, "banned 192.0.2.0/24 forever, kicked 0"},
      {{"bans", "--json"}, 0, "[{\"range\":\"192.0.2.0/24\",\"until\":null}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    auto program = ctl(c.arguments, *server);
    ASSERT_TRUE(WIFEXITED(program->status));
    EXPECT_EQ(WEXITSTATUS(program->status), c.status) << program->err;
    // An empty out always matches, so only the status is checked for those cases.
    EXPECT_NE(program->out.find(c.out), std::string::npos) << program->out;
  }
  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for(
      *server, [&] { return !server->running(); }, "the stop"));
  {
    auto gone = ctl({"status"}, *server);
    // With the server stopped nothing answers on the socket, so status gives 1.
    EXPECT_EQ(WEXITSTATUS(gone->status), 1) << gone->err;
  }

  auto again = start_server();
  ASSERT_FALSE(again->read_line(10000).empty());
  auto bans = ctl({"bans"}, *again);
  // The ban read back after the restart comes in plain output, one range and its end per line.
  EXPECT_EQ(bans->out, "192.0.2.0/24 forever\n");
  again->stop();
}

TEST_F(OpsBinary, DamagedBanFileStopsTheStart) {
  std::ofstream(scratch.path + "/bans") << "# bans\n192.0.2.7 forever\n192.0.2.300 forever\n";
  auto server = start_server();
  ASSERT_TRUE(wait_for(
      *server, [&] { return !server->running(); }, "the refusal to start"));
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 1);
  EXPECT_NE(server->err.find(scratch.path + "/bans:3: not a ban"), std::string::npos)
      << server->err;
  EXPECT_EQ(server->out, "");
}

// A datagram socket standing in for systemd's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path(path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy leaves the last byte of sun_path as its zero from value-initialisation, so the path
    // is terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bound records whether bind succeeded, so the test can assert on it after construction.
    bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { close(fd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Takes in what has arrived; `on_message` sees each message as it comes.
  void read(const std::function<void(const std::string&)>& on_message) {
    char buffer[4096];
    // The socket is non-blocking, so recv returns -1 once the queue is empty and the loop ends.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
      on_message(messages.back());
    }
  }
  int count(const std::string& start) const {
    int n = 0;
    // rfind(start, 0) == 0 is a prefix test: "STATUS=" matches any status message.
    for (const std::string& message : messages) n += message.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }

  std::string path;
  int fd = -1;
  bool bound = false;
  std::vector<std::string> messages;
};

bool port_is_taken() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kProgramPort);
  // Only EADDRINUSE counts as taken; any other bind failure reads as free.
  const bool taken = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                     errno == EADDRINUSE;
  close(fd);
  return taken;
}

TEST_F(OpsBinary, TellsSystemdReadyStatusWatchdogAndStopping) {
  struct Case {
    const char* name;
    const char* watchdog_pid;  // Null: unset.
    bool fed;
  };
  // WATCHDOG_PID of 1 names a process other than the server, so it must send no watchdog messages.
  const Case cases[] = {{"OwnWatchdog", nullptr, true}, {"WatchdogOfAnother", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify(scratch.path + "/notify-" + c.name);
    ASSERT_TRUE(notify.bound) << std::strerror(errno);
    // The variables are set only while the child starts, so it inherits them while later cases and
    // children do not.
    setenv("NOTIFY_SOCKET", notify.path.c_str(), 1);
    // 200000 microseconds is 0.2 seconds between watchdog deadlines, so three pings come soon.
    setenv("WATCHDOG_USEC", "200000", 1);
    if (c.watchdog_pid != nullptr) setenv("WATCHDOG_PID", c.watchdog_pid, 1);
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{SKELVOSERV_BINARY});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    ASSERT_TRUE(server->started());

    bool bound_when_ready = false;
    auto on_message = [&](const std::string& message) {
      // Checked as READY=1 is read, showing the port was bound before readiness was reported.
      if (message == "READY=1") bound_when_ready = port_is_taken();
    };
    ASSERT_TRUE(wait_for(
        *server,
        [&] {
          notify.read(on_message);
          return notify.count("READY=1") == 1 && notify.count("STATUS=") >= 1 &&
                 (!c.fed || notify.count("WATCHDOG=1") >= 3);
        },
        "readiness, status and the watchdog"));
    EXPECT_TRUE(bound_when_ready);
    // READY=1 must come before any status or watchdog message.
    EXPECT_EQ(notify.messages.front(), "READY=1");
    EXPECT_EQ(notify.count("STATUS=0 players, 0 rooms in use, 0 games running"), 1);
    if (!c.fed) {
      EXPECT_EQ(notify.count("WATCHDOG=1"), 0);
    }
    server->send_signal(SIGTERM);
    ASSERT_TRUE(wait_for(
        *server,
        [&] {
          notify.read(on_message);
          // STOPPING=1 must arrive once, before the process is seen gone.
          return notify.count("STOPPING=1") == 1 && !server->running();
        },
        "the stop"));
    EXPECT_EQ(WEXITSTATUS(server->status), 0);
  }
}

}  // namespace
