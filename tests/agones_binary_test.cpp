// The real program with the services of its host system: Agones's SDK sidecar played by a
// stand-in on a loopback port, and the checks of what the environment and the command line ask.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "testkit/agones_stand_in.h"
#include "testkit/child_process.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"

namespace {

// True when an IPv4 UDP socket is bound to `port`, by anyone.
bool udp_port_bound(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(table, line);  // Headings.
  while (std::getline(table, line)) {
    std::string slot, local;
    std::istringstream(line) >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

class AgonesBinary : public ::testing::Test {
 protected:
  AgonesBinary() { EXPECT_TRUE(enet_ready()); }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    return wait_with_program(*server, {}, done, what);
  }

  // Starts the program with `environment`, again while another program holds its port.
  void start_serving(const std::vector<std::string>& environment) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      server = start_program(SKELVOSERV_BINARY, -1, environment);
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
                        [] { return udp_port_bound(kProgramPort); });
  ASSERT_TRUE(sidecar.listening());
  start_serving({"AGONES_SDK_HTTP_PORT=" + std::to_string(sidecar.port())});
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
  EXPECT_EQ(sidecar.requests_to("PATCH", "/v1beta1/counters/players").front().body,
            "{\"count\": \"0\"}");

  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !server->running(); }, "the program to end"));
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 0);
  EXPECT_EQ(server->err, "");
}

TEST_F(AgonesBinary, AgonesPortThatIsNoPortNumberEndsWithStatusTwo) {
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

}  // namespace
