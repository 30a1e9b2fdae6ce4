// The real program with the services of its host system: Agones's SDK sidecar played by a
// stand-in on a loopback port, and the checks of what the environment and the command line ask.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/protocol.h"
#include "testkit/agones_stand_in.h"
#include "testkit/child_process.h"
#include "testkit/http_get.h"
#include "testkit/loopback_sockaddr.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"

namespace {

// True when an IPv4 UDP socket is bound to `port`, by anyone.
bool udp_port_bound(std::uint16_t port) {
  // Each data line of the table starts with a slot number, followed by the local address written
  // as hex IPv4, a colon and a four-digit uppercase hex port. For port 9358 the string searched
  // for is ":248E".
  std::ifstream table("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(table, line);  // Headings.
  while (std::getline(table, line)) {
    std::string slot, local;
    std::istringstream(line) >> slot >> local;
    // The size check keeps the comparison in range. Only the port is matched, so a socket bound to
    // any local address counts.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

class AgonesBinary : public ::testing::Test {
 protected:
  // Checked in the constructor so that ENet is initialised before any test body runs; a failure is
  // recorded, but the test still goes on.
  AgonesBinary() { EXPECT_TRUE(enet_ready()); }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    // No clients are passed, so these waits only pump the child.
    return wait_with_program(*server, {}, done, what);
  }

  // Starts the program with `environment` and `arguments`, again while another program holds
  // its port.
  void start_serving(const std::vector<std::string>& environment,
                     const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{SKELVOSERV_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.environment = environment;
    // Each attempt waits for the first complete line of standard output, or for the child to end.
    // If the child is still running after the banner, it is serving. If it ended, it is started
    // again, up to 20 times, and the last standard error goes into the failure.
    for (int attempt = 0; attempt < 20; ++attempt) {
      server = std::make_unique<ChildProcess>(argv, options);
      ASSERT_TRUE(wait_until(
          [&] { return server->out.find('\n') != std::string::npos || !server->running(); },
          "the banner"));
      if (server->running()) return;
    }
    FAIL() << "the port stayed taken: " << server->err;
  }

  std::unique_ptr<ChildProcess> server;
};

TEST_F(AgonesBinary, AgonesHearsReadyOnlyOnceThePortIsBoundAndPingsUntilTheStop) {
  AgonesStandIn sidecar(0, std::chrono::milliseconds(0),
                        [] { return udp_port_bound(NETWORK_PORT); });
  ASSERT_TRUE(sidecar.listening());
  start_serving({"AGONES_SDK_HTTP_PORT=" + std::to_string(sidecar.port())});
  // The wait goes on until all four have been seen: the ready request, a health ping, a counter
  // update and the program's own log line.
  ASSERT_TRUE(wait_until(
      [&] {
        return !sidecar.requests_to("POST", "/ready").empty() &&
               !sidecar.requests_to("POST", "/health").empty() &&
               !sidecar.requests_to("PATCH", "/v1beta1/counters/players").empty() &&
               server->out.find("Agones SDK: ready\n") != std::string::npos;
      },
      "ready, a ping and the count"));
  const auto ready = sidecar.requests_to("POST", "/ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready.front().witnessed);
  // The player count goes out as a quoted string inside the JSON body.
  EXPECT_EQ(sidecar.requests_to("PATCH", "/v1beta1/counters/players").front().body,
            "{\"count\": \"0\"}");

  // A SIGTERM must give a normal exit with status 0, nothing on standard error, and the stopping
  // line on standard output.
  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !server->running(); }, "the program to end"));
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 0);
  EXPECT_EQ(server->err, "");
  EXPECT_NE(server->out.find("\nStopping: every player is disconnected.\n"), std::string::npos)
      << server->out;
}

TEST_F(AgonesBinary, AgonesPortThatIsNoPortNumberEndsWithStatusTwo) {
  // The values cover empty, not a number, zero, above 65535 and a trailing space. Each one must
  // end the program with status 2, write nothing to standard output, and write one error line that
  // quotes the value.
  for (const char* value : {"", "sdk", "0", "70000", "9358 "}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    server = start_program(SKELVOSERV_BINARY, -1, {std::string("AGONES_SDK_HTTP_PORT=") + value});
    ASSERT_TRUE(wait_until([&] { return !server->running(); }, "the program to end"));
    ASSERT_TRUE(WIFEXITED(server->status));
    EXPECT_EQ(WEXITSTATUS(server->status), 2);
    EXPECT_EQ(server->out, "");
    EXPECT_EQ(server->err, std::string("skelvoserv: AGONES_SDK_HTTP_PORT is not a port number: ") +
                               value + "\n");
  }
}

TEST_F(AgonesBinary, MetricsAreServedWhileItRuns) {
  const std::uint16_t port = free_tcp_port();
  start_serving({}, {"--metrics", "127.0.0.1:" + std::to_string(port)});
  std::string answer;
  ASSERT_TRUE(wait_until(
      [&] {
        // The scrape is only tried while the program runs. Once the program has ended, the answer
        // is empty and the predicate stops the wait, so the expectation below fails and shows that
        // empty answer.
        answer = server->running() ? http_get(port, "/metrics") : "";
        return answer.find("skelvo_event_pass_seconds_count") != std::string::npos ||
               !server->running();
      },
      "a scrape"));
  // The players gauge carries a dialect label and must read 0 with nobody connected.
  EXPECT_NE(answer.find("skelvo_players{dialect=\"enet-1.3\"} 0"), std::string::npos) << answer;
  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !server->running(); }, "the program to end"));
  EXPECT_EQ(WEXITSTATUS(server->status), 0);
}

TEST_F(AgonesBinary, MetricsPortTakenEndsWithStatusOneAndOneLine) {
  // A listening socket on a port the kernel picks makes that port really taken. getsockname then
  // reads back which port it is.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_sockaddr(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  server = std::make_unique<ChildProcess>(
      std::vector<std::string>{SKELVOSERV_BINARY, "--metrics", where});
  // The holder is closed before the assertion, because a failing ASSERT returns from the test and
  // the socket would otherwise stay open.
  const bool ended = wait_until([&] { return !server->running(); }, "the program to end");
  close(holder);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 1);
  EXPECT_EQ(server->out, "");
  // The expected message is a single line ending in the system's text for EADDRINUSE.
  EXPECT_EQ(server->err, "skelvoserv: cannot serve metrics on " + where + ": " +
                             std::strerror(EADDRINUSE) + "\n");
}

}  // namespace
