// The real program, end to end: started as a child process on its fixed port, talked to by real
// ENet clients, stopped by Escape on its terminal or by signals. Every wait is bounded by wall
// time and pumps the clients and the child's output meanwhile.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "testkit/loopback.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"
#include "testkit/terminal.h"

namespace {

constexpr char kBanner[] = "This is the dedicated Skelvo server. Press [ESC] to exit.\n";

class SkelvoservBinary : public ::testing::Test {
 protected:
  SkelvoservBinary() { EXPECT_TRUE(enet_ready()); }

  // Starts the program; `terminal` becomes its standard input when given.
  void start(int terminal = -1) {
    server = start_program(SKELVOSERV_BINARY, terminal);
    ASSERT_TRUE(server->started());
  }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    return wait_with_program(*server, clients, done, what);
  }

  ::testing::AssertionResult wait_for_banner() {
    return wait_until([&] { return server->out.find('\n') != std::string::npos; }, "the banner");
  }

  ::testing::AssertionResult wait_for_exit() {
    return wait_until([&] { return !server->running(); }, "the program to end");
  }

  bool logged(const std::string& line) const {
    return server->out.find("\n" + line + "\n") != std::string::npos;
  }

  // A client whose connection completed and whose connect-time welcome has arrived.
  EnetClient& connect() {
    clients.push_back(std::make_unique<EnetClient>(NETWORK_PORT));
    EnetClient& client = *clients.back();
    EXPECT_TRUE(
        wait_until([&] { return client.connected && !client.inbox.empty(); }, "the welcome"));
    return client;
  }

  std::unique_ptr<ChildProcess> server;
  std::vector<std::unique_ptr<EnetClient>> clients;
};

TEST_F(SkelvoservBinary, GreetsAClientAndLogsTheConnection) {
  start();
  ASSERT_TRUE(wait_for_banner());
  EXPECT_EQ(server->out.rfind(kBanner, 0), 0u) << server->out;

  EnetClient& client = connect();
  ASSERT_FALSE(client.inbox.empty());
  EXPECT_EQ(client.inbox.front(), server_welcome());
  EXPECT_TRUE(wait_until([&] { return logged("0: connect"); }, "the log line"));

  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_exit());
}

TEST_F(SkelvoservBinary, PortTakenIsReportedAndEndsWithStatusOne) {
  // Hold the port the way the server wants it: any address. If something else holds it
  // already, the port is taken all the same.
  const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(NETWORK_PORT);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const int bound = bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ASSERT_TRUE(bound == 0 || errno == EADDRINUSE) << std::strerror(errno);

  start();
  const bool ended = wait_for_exit();
  close(blocker);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 1);
  EXPECT_EQ(server->out, "");
  EXPECT_EQ(server->err, std::string("skelvoserv: cannot open UDP port 22934: ") +
                             std::strerror(EADDRINUSE) + "\n");
}

TEST_F(SkelvoservBinary, RefusesAnEnetReleaseItWasNotBuiltFor) {
  // The real program and the real ENet, but for the one call that names the release. A sanitized
  // program must be told that the preloaded library comes before its runtime.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  server = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/env", std::string("LD_PRELOAD=") + UNKNOWN_ENET_RELEASE,
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
          ":verify_asan_link_order=0",
      SKELVOSERV_BINARY});
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(wait_for_exit());
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 1);
  EXPECT_EQ(server->out, "");
  EXPECT_EQ(server->err, "skelvoserv: cannot run with ENet 1.4.0: built for ENet " +
                             std::to_string(ENET_VERSION_MAJOR) + '.' +
                             std::to_string(ENET_VERSION_MINOR) + '.' +
                             std::to_string(ENET_VERSION_PATCH) + " only\n");
}

// Keys typed on the program's own terminal, as an operator in an ssh session types them.
TEST_F(SkelvoservBinary, KeysOnItsTerminalStopItAndTheTerminalIsRestored) {
  struct Case {
    const char* name;
    const char* keys;
    bool clean_exit;  // Status 0; otherwise killed by SIGQUIT.
  };
  const Case cases[] = {
      {"Escape", "\x1b", true},
      {"Ctrl-C", "\x03", true},
      {"Ctrl-\\, an abnormal end", "\x1c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.is_open());

    start(terminal.slave());
    ASSERT_TRUE(wait_for_banner());
    // The terminal is taken before the banner is written.
    EXPECT_TRUE(terminal.is_raw());
    EXPECT_NE(terminal.line_modes() & ISIG, 0u);

    ASSERT_TRUE(terminal.type(c.keys[0]));
    ASSERT_TRUE(wait_for_exit());
    if (c.clean_exit) {
      ASSERT_TRUE(WIFEXITED(server->status));
      EXPECT_EQ(WEXITSTATUS(server->status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(server->status));
      EXPECT_EQ(WTERMSIG(server->status), SIGQUIT);
    }
    EXPECT_TRUE(terminal.is_restored());
  }
}

}  // namespace
