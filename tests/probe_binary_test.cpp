// The operators' probe, end to end: the probe program as a child, against the real server on its
// fixed port with test clients standing in known rooms, or against an in-process server where
// the program cannot show a case. Every wait is bounded and pumps the clients meanwhile.

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/steps.h"
#include "net/protocol.h"
#include "testkit/child_process.h"
#include "testkit/loopback.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"

namespace {

// Above the minimum the probe claims by default, so after a raise the default probe is refused as
// too old, while a probe claiming this exact value passes.
constexpr std::uint32_t kRaisedMinimum = 2100000000;

bool has_line_starting(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  // getline also yields a last line without a newline. Matching only a prefix allows lines whose
  // tails vary, such as update counts and player numbers.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(start)) return true;
  return false;
}

// The probe program with `arguments`.
std::vector<std::string> probe_argv(const std::vector<std::string>& arguments) {
  // argv[0] is the probe program's path taken from SKELVO_PROBE_BINARY, followed by the arguments
  // in order.
  std::vector<std::string> argv = {SKELVO_PROBE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Waits for a child that needs nobody else to end.
::testing::AssertionResult wait_for_end(ChildProcess& child) {
  // No clients are passed, so the wait pumps only the child itself.
  return wait_with_program(
      child, {}, [&] { return !child.running(); }, "the end");
}

int exit_status(const ChildProcess& program) {
  // A child stopped by a signal reports -1, a value no case expects.
  return WIFEXITED(program.status) ? WEXITSTATUS(program.status) : -1;
}

class ProbeBinary : public ::testing::Test {
 protected:
  // ENet has to be ready before SetUp's clients or any EnetClient is made.
  ProbeBinary() { EXPECT_TRUE(enet_ready()); }

  void SetUp() override {
    server = start_program(SKELVOSERV_BINARY);
    // Waits for the first full line of server output, or for the server to end. The check below
    // then tells a banner apart from an early exit and shows the server's standard error.
    ASSERT_TRUE(wait_with_program(
        *server, clients,
        [&] { return server->out.find('\n') != std::string::npos || !server->running(); },
        "the banner"));
    ASSERT_TRUE(server->running()) << server->err;
  }

  void TearDown() override {
    // SIGTERM, then a bounded wait, so a server that does not end fails the test instead of still
    // running into the next one.
    server->send_signal(SIGTERM);
    EXPECT_TRUE(wait_with_program(
        *server, clients, [&] { return !server->running(); }, "the end"));
  }

  // How the clients' steps wait here: every client is serviced and the children's output read.
  Wait steps() {
    // Each step of the client helpers services every client so packets flow, and reads the
    // server's and the probe's output so their out strings keep growing. Each wait is bounded at
    // 20 seconds.
    return Wait{[this] {
                  for (auto& client : clients) client->service();
                  server->pump();
                  if (probe) probe->pump();
                },
                std::chrono::seconds(20)};
  }

  // A client standing in the lobby under `name`.
  EnetClient& player(const std::string& name) {
    // Clients are held through unique_ptr, so the returned reference stays valid when later
    // emplace_back calls grow the vector.
    EnetClient& client = *clients.emplace_back(std::make_unique<EnetClient>(NETWORK_PORT));
    EXPECT_TRUE(join(client, name, steps())) << name << " did not reach the lobby";
    return client;
  }

  // A client whose welcome data raises the server's minimum version; it waits for the recheck.
  void raise_minimum() {
    EnetClient& client = *clients.emplace_back(std::make_unique<EnetClient>(NETWORK_PORT));
    ASSERT_TRUE(await_welcome(client, steps()));
    // This client claims kRaisedMinimum as both its version and its minimum. Waiting for RECHECK
    // makes sure the server has taken the new minimum before any probe starts.
    client.send(welcome_data(NETWORK_PROTOCOL_VERSION, kRaisedMinimum, kRaisedMinimum));
    ASSERT_TRUE(take_code(client, {SKELNET_RECHECK}, steps()));
  }

  // Starts the probe against the server with `arguments` before the host.
  void start_probe(std::vector<std::string> arguments) {
    // The host comes last, after every option, including a dialect appended by the caller.
    arguments.push_back("127.0.0.1");
    probe = std::make_unique<ChildProcess>(probe_argv(arguments));
    ASSERT_TRUE(probe->started());
  }

  ::testing::AssertionResult wait_for_probe(const std::function<bool()>& done,
                                            const std::string& what) {
    return wait_with_program(
        *probe, clients,
        [&] {
          // The wait follows the probe, but the server's output is read as well.
          server->pump();
          return done();
        },
        what);
  }

  // Runs the probe to its end.
  void run_probe(const std::vector<std::string>& arguments) {
    start_probe(arguments);
    ASSERT_TRUE(wait_for_probe([&] { return !probe->running(); }, "the probe to end"));
  }

  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> probe;
  std::vector<std::unique_ptr<EnetClient>> clients;
};

TEST_F(ProbeBinary, ReportsTheRoomsAsTheServerHasThem) {
  player("ann");
  EnetClient& bob = player("bob");
  EnetClient& cat = player("cat");
  EnetClient& dan = player("dan");
  // Room numbers follow creation order: bob gets room 1 and dan gets room 2. ann stays in the
  // lobby.
  ASSERT_EQ(create_room(bob, steps()), 1);
  ASSERT_TRUE(change_room(cat, 1, steps()));
  ASSERT_EQ(create_room(dan, steps()), 2);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string after_number;  // Everything the probe prints after its player number.
  };
  // The lobby's 2 counts ann and the probe itself.
  const std::string table = "room   players\nlobby  2\n1      2\n2      1\n";
  const std::vector<Case> cases = {
      {"lobby", {}, table},
      {"join", {"--join", "1"}, table + "room 1:\n  player 1 \"bob\"\n  player 2 \"cat\"\n"},
      {"create", {"--create"}, table + "room 3 (new):\n  nobody else\n"},
      {"chat",
       {"--join", "2", "--chat", "hi dan"},
       table + "room 2:\n  player 3 \"dan\"\n"
               "chat line relayed\n"},
  };
  // Eight probe runs share one server and all expect the same table. Each run must therefore leave
  // the rooms as it found them. For example, the "create" run again gets room 3 only if the
  // previous room 3 is gone.
  for (const char* dialect : {"", "--enet12"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + dialect);
      std::vector<std::string> arguments = c.arguments;
      if (*dialect != '\0') arguments.push_back(dialect);
      run_probe(arguments);
      EXPECT_EQ(exit_status(*probe), 0) << probe->err;
      EXPECT_EQ(probe->err, "");
      const std::string head = "minimum version: 2009110100\nplayer number: ";
      ASSERT_TRUE(probe->out.starts_with(head)) << probe->out;
      const std::size_t end_of_number = probe->out.find('\n', head.size());
      // std::stoi stops at the newline. ann, bob, cat and dan already hold numbers 0 to 3, so the
      // probe must be given 4 or more.
      const int number = std::stoi(probe->out.substr(head.size()));
      EXPECT_GE(number, 4) << "a number that another player holds";
      EXPECT_EQ(probe->out.substr(end_of_number + 1), c.after_number);
    }
  }
  // The chat line reached the room it was said in.
  const auto said = take_code(dan, {SKELNET_CHAT_MESSAGE}, steps());
  ASSERT_TRUE(said);
  EXPECT_EQ(decode(*said).text, "hi dan");
}

// The probe watches a room whose game runs while the room's players do everything a room sees,
// until a recheck against a raised minimum version refuses it.
TEST_F(ProbeBinary, WatchDecodesEveryMessageARoomSees) {
  EnetClient& bob = player("bob");
  EnetClient& cat = player("cat");
  ASSERT_EQ(create_room(bob, steps()), 1);
  ASSERT_TRUE(change_room(cat, 1, steps()));
  // Both players are set ready in room 1, and bob then waits for the game to start.
  bob.send(player_data(bob.number, 1, 1, "bob"));
  cat.send(player_data(cat.number, 1, 1, "cat"));
  ASSERT_TRUE(take_code(bob, {SKELNET_GAME_START}, steps())) << "no game in room 1";

  start_probe({"--watch", "--join", "1"});
  // The UPDATES line shows the probe is inside the running game before the relays below are sent.
  ASSERT_TRUE(wait_for_probe([&] { return has_line_starting(probe->out, "UPDATES server"); },
                             "the probe in the running game"));
  // Each send maps to one expected line below. In this test bob is player 0, cat is player 1 and
  // the probe gets number 2.
  bob.send(player_data(bob.number, 1, 0, "bob"));
  bob.send(chat(bob.number, "hello"));
  bob.send(level_file(bob.number, "Level one\nsecond line"));
  bob.send(replay_data(bob.number, 7, 3, 9));
  bob.send(game_end(bob.number));
  // cat leaving for the lobby produces PLAYER_OUT_TO player 1.
  ASSERT_TRUE(change_room(cat, 0, steps()));
  ASSERT_TRUE(
      wait_for_probe([&] { return has_line_starting(probe->out, "PLAYER_OUT_TO"); }, "the relays"));
  // bob's leave produces PLAYER_CLEAR player 0.
  ASSERT_TRUE(leave(bob, steps()));
  EnetClient& old = *clients.emplace_back(std::make_unique<EnetClient>(NETWORK_PORT));
  ASSERT_TRUE(await_welcome(old, steps()));
  // A protocol version one above the server's. The probe logs the resulting notice as SOMEONE_OLD.
  old.send(welcome_data(NETWORK_PROTOCOL_VERSION + 1, kClientVersion, kClientVersion));
  ASSERT_TRUE(wait_for_probe([&] { return has_line_starting(probe->out, "SOMEONE_OLD"); },
                             "the news of a refusal"));
  // The RECHECK reaches the probe as well. It answers with its default version, receives
  // YOU_TOO_OLD and ends.
  raise_minimum();
  ASSERT_TRUE(wait_for_probe([&] { return !probe->running(); }, "the probe's refusal"));

  EXPECT_EQ(exit_status(*probe), 3);
  EXPECT_EQ(probe->err, "skelvo-probe: refused as too old: the server's minimum version is " +
                            std::to_string(kRaisedMinimum) + "\n");
  // Each line is only checked for presence, not for order. The UPDATES and SOMEONE_OLD entries are
  // cut before their varying tails.
  const std::vector<std::string> lines = {
      "WELCOME_DATA server: minimum version 2009110100 (6 bytes)",
      "ASSIGN_NUMBER server: number 2 (3 bytes)",
      "ROOM_DATA server: lobby 1, room 1 2 (129 bytes)",
      "ROOM_CHANGE server: room 1 (3 bytes)",
      "PLAYER_BEFORE player 0: room 1, ready 0, status 0, option 0, name \"bob\" (39 bytes)",
      "PLAYER_DATA player 0: room 1, ready 0, status 0, option 0, name \"bob\" (39 bytes)",
      "UPDATES server: update ",
      "CHAT_MESSAGE player 0: \"hello\" (7 bytes)",
      "LEVEL_FILE player 0: level of 21 bytes, first line \"Level one\" (24 bytes)",
      "REPLAY_DATA player 0: action 7, update 3, value 9 (11 bytes)",
      "GAME_END player 0 (2 bytes)",
      "PLAYER_OUT_TO player 1: to room 0 (3 bytes)",
      "PLAYER_CLEAR player 0 (2 bytes)",
      "SOMEONE_OLD player ",
      "RECHECK server (2 bytes)",
      "YOU_TOO_OLD server: minimum version 2100000000 (6 bytes)",
  };
  for (const std::string& line : lines)
    EXPECT_TRUE(has_line_starting(probe->out, line)) << line << "\nin:\n" << probe->out;
}

TEST_F(ProbeBinary, WatchEndsOnASignalAndLeavesCleanly) {
  start_probe({"--watch"});
  // The table header shows the probe has reached the lobby before it is interrupted.
  ASSERT_TRUE(wait_for_probe([&] { return probe->out.find("room   players") != std::string::npos; },
                             "the probe in the lobby"));
  // SIGINT counts as the normal end of a watch, so the exit status is 0 with nothing on standard
  // error.
  probe->send_signal(SIGINT);
  ASSERT_TRUE(wait_for_probe([&] { return !probe->running(); }, "the probe to end"));
  EXPECT_EQ(exit_status(*probe), 0);
  EXPECT_EQ(probe->err, "");
  // A timed-out peer would take seconds; a clean leave is logged at once.
  EXPECT_NE(server->out.find("0: disconnect\n"), std::string::npos) << server->out;
}

TEST_F(ProbeBinary, RefusalAsTooOldHasItsOwnExitStatus) {
  // The raise holds for all four runs on this server.
  raise_minimum();
  const std::string raised = std::to_string(kRaisedMinimum);
  const std::string too_old =
      "skelvo-probe: refused as too old: the server's minimum version is " + raised + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"the default claims", {}, 3, too_old},
      {"the default claims over ENet 1.2", {"--enet12"}, 3, too_old},
      {"another protocol", {"--protocol-version", "2", "--client-version", raised}, 3, too_old},
      {"a version that meets the minimum", {"--client-version", raised}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_probe(c.arguments);
    EXPECT_EQ(exit_status(*probe), c.status);
    EXPECT_EQ(probe->err, c.err);
    // Even a refused probe first prints the minimum version it learned.
    EXPECT_TRUE(probe->out.starts_with("minimum version: " + raised + "\n")) << probe->out;
  }
}

// This program always adopts a higher minimum; a server that does not refuses instead.
class ProbeAgainstStrictServer : public Loopback {};

TEST_F(ProbeAgainstStrictServer, RefusalAsTooNewHasItsOwnExitStatus) {
  // The fixture's server is destroyed before its replacement is created, so the same port is free
  // for the new one.
  server.reset();
  server = std::make_unique<NetServer>(false, port, NETWORK_UPDATES_PER_SECOND, &ticks, log);
  ASSERT_TRUE(server->is_open());
  ChildProcess probe(probe_argv(
      {"--minimum-version", std::to_string(kRaisedMinimum), "127.0.0.1", std::to_string(port)}));
  ASSERT_TRUE(wait_until(
      [&] {
        probe.pump();
        return !probe.running();
      },
      "the probe to end"));
  EXPECT_EQ(exit_status(probe), 4);
  EXPECT_EQ(probe.err, "skelvo-probe: refused as too new: the server's minimum version is 0\n");
}

TEST(ProbeCommandLine, UnreachableServerEndsWithinTheTimeOut) {
  // No answer ever comes, so with --timeout 1 the probe gives up after one second with exit status
  // 1 in both dialects.
  const std::string port = std::to_string(free_udp_port());  // Where nothing listens.
  const std::vector<std::string> dialects[] = {{}, {"--enet12"}};
  for (const auto& dialect : dialects) {
    SCOPED_TRACE(dialect.empty() ? "ENet 1.3" : "ENet 1.2");
    std::vector<std::string> arguments = dialect;
    arguments.insert(arguments.end(), {"--timeout", "1", "127.0.0.1", port});
    ChildProcess probe(probe_argv(arguments));
    ASSERT_TRUE(wait_for_end(probe));
    EXPECT_EQ(exit_status(probe), 1);
    EXPECT_EQ(probe.out, "");
    EXPECT_EQ(probe.err, "skelvo-probe: no answer from 127.0.0.1 port " + port + " within 1 s\n");
  }
}

TEST(ProbeCommandLine, WrongArgumentsAreUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;  // The first line on standard error.
  };
  // Each usage error gives exit status 2 and nothing on standard output. Only the first line of
  // standard error is compared, and the usage text must follow somewhere after it.
  const Case cases[] = {
      {"no host", {}, "skelvo-probe: no host given"},
      {"room past the last",
       {"--join", "127", "h"},
       "skelvo-probe: --join takes a number from 0 to 126, not '127'"},
      {"room missing", {"h", "--join"}, "skelvo-probe: --join needs a value"},
      {"join and create",
       {"--join", "1", "--create", "h"},
       "skelvo-probe: --join and --create exclude each other"},
      {"port zero", {"h", "0"}, "skelvo-probe: the port is a number from 1 to 65535, not '0'"},
      {"third word", {"h", "1", "x"}, "skelvo-probe: unexpected argument x"},
      {"unknown option", {"--verbose", "h"}, "skelvo-probe: unknown option --verbose"},
      {"time-out zero",
       {"--timeout", "0", "h"},
       "skelvo-probe: --timeout takes a number from 1 to 3600, not '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess probe(probe_argv(c.arguments));
    ASSERT_TRUE(wait_for_end(probe));
    EXPECT_EQ(exit_status(probe), 2);
    EXPECT_EQ(probe.out, "");
    EXPECT_EQ(probe.err.substr(0, probe.err.find('\n')), c.error);
    EXPECT_NE(probe.err.find("Usage: skelvo-probe"), std::string::npos);
  }
  // --help is not an error: the usage text goes to standard output with exit status 0.
  ChildProcess help(probe_argv({"--help"}));
  ASSERT_TRUE(wait_for_end(help));
  EXPECT_EQ(exit_status(help), 0);
  EXPECT_TRUE(help.out.starts_with("Usage: skelvo-probe")) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
