// The control socket of an in-process server, asked by skelvoctl's own client code over a real
// Unix socket in a scratch directory, with real clients of both dialects on the server.

#include "ops/control_socket.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/legacy_client.h"
#include "ctl/control_client.h"
#include "net/protocol.h"
#include "ops/ban_file.h"
#include "ops/control_protocol.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;

// Long enough for ENet to send a connection request again, as in the slot tests.
constexpr auto kRefusalWatch = std::chrono::milliseconds(1200);

// A Loopback server with a ban keeper and a control socket in a fresh scratch directory. Control
// requests are answered from another thread while this thread pumps the server.
class ControlTest : public Loopback {
 protected:
  ControlTest() {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/skelvo-control-XXXXXX";
    directory = mkdtemp(pattern);
    // The keeper works in the scratch directory; the ban test later reads its file at directory +
    // "/bans".
    keeper = std::make_unique<BanKeeper>(directory);
    // The "test" given here is what status later reports as "version test".
    control = std::make_unique<ControlSocket>(*keeper, "test", std::chrono::steady_clock::now());
    path = directory + "/control";
    // open reports success as an empty string and a failure as text.
    EXPECT_EQ(control->open(path), "");
  }
  ~ControlTest() override {
    // The control socket is destroyed before its directory is removed beneath it.
    control.reset();
    std::system(("rm -rf " + directory).c_str());
  }

  void pump() override {
    // The order is the server's pass, then the legacy clients, which the base pump does not
    // service, then the control socket's after_pass. Commands are therefore handled between server
    // passes, on this thread.
    Loopback::pump();
    for (auto& client : legacy) client->service();
    control->after_pass(*server, std::chrono::steady_clock::now());
  }

  // Asks as skelvoctl does, from another thread, while this one runs the server.
  ControlReply ask(const std::string& line) {
    // ask_server blocks until it gets an answer, with a bound of 5000. The answer comes only while
    // this thread pumps, so the call must run on a thread of its own.
    auto answer = std::async(std::launch::async, [&] { return ask_server(path, line, 5000); });
    // Pumps until the future is ready; polling with a zero timeout never blocks the server.
    EXPECT_TRUE(wait_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        "the answer to " + line));
    return answer.get();
  }

  // The body of an answer that must be carried out.
  Lines done(const std::string& line) {
    // Every command through done must reach the socket and must not be refused; only its body is
    // returned.
    const ControlReply reply = ask(line);
    EXPECT_TRUE(reply.reached) << reply.failure;
    EXPECT_EQ(reply.refusal, "") << line;
    return reply.body;
  }

  LegacyClient& legacy_join(std::uint32_t from = ENET_HOST_ANY) {
    // The second argument grows with the number of legacy clients, so each one gets its own value.
    legacy.push_back(std::make_unique<LegacyClient>(port, 0x5EED0000 + legacy.size(), from));
    LegacyClient& client = *legacy.back();
    client.connect();
    // Welcome, handshake and lobby entry all run in order before the client is returned, so the
    // caller gets a player already in the lobby.
    EXPECT_TRUE(await_welcome(client, steps()));
    handshake(client, kClientVersion);
    EXPECT_TRUE(enter_lobby(client, "old", steps()));
    return client;
  }

  // Runs the server for a while and says whether `client` got connected meanwhile.
  bool connects_within_watch(const Client& client) {
    // The loop ends at the deadline, or earlier as soon as the client connects.
    const auto end = std::chrono::steady_clock::now() + kRefusalWatch;
    while (std::chrono::steady_clock::now() < end && !client.connected) pump();
    return client.connected;
  }

  std::string directory;
  std::string path;
  std::unique_ptr<BanKeeper> keeper;
  std::unique_ptr<ControlSocket> control;
  std::vector<std::unique_ptr<LegacyClient>> legacy;
};

// Matches on a substring of any line, not on whole lines.
bool contains(const Lines& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST_F(ControlTest, StatusAndPlayersShowBothDialectsWithNamesMadeHarmless) {
  EnetClient& modern = join();
  // The name holds bytes that are neither printable ASCII nor valid on their own.
  ASSERT_TRUE(enter_lobby(modern, "ab\x01\xe9\x9b", steps()));
  legacy_join();

  const Lines status = done("status");
  // Status counts players per dialect, one for each kind of client joined above.
  EXPECT_TRUE(contains(status, "players 2 (ENet 1.3: 1, ENet 1.2: 1)"))
      << ::testing::PrintToString(status);
  EXPECT_TRUE(contains(status, "version test"));
  EXPECT_TRUE(contains(status, "connections 2 accepted"));

  const Lines players = done("players");
  // Two players give three lines of plain output.
  ASSERT_EQ(players.size(), 3u) << ::testing::PrintToString(players);
  // The plain listing turns some of the name's bytes into '?' and re-encodes others.
  EXPECT_TRUE(contains(players, "\"ab?\xc3\xa9?\"")) << ::testing::PrintToString(players);
  EXPECT_TRUE(contains(players, " 1.2 ")) << ::testing::PrintToString(players);

  const Lines json = done("players --json");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_NE(json[0].find("\"name\":\"ab\\u0001\\u00e9\\u009b\""), std::string::npos) << json[0];
  EXPECT_NE(json[0].find("\"dialect\":\"1.2\""), std::string::npos) << json[0];
  EXPECT_NE(done("status --json")[0].find("\"players\":{\"enet_1_3\":1,\"enet_1_2\":1}"),
            std::string::npos);
}

// Each malformed line reaches the socket and is refused with a reason and no body. An escape byte
// in an argument shows as '?' in the refusal.
TEST_F(ControlTest, RefusesMalformedCommandsWithTheirReason) {
  struct Case {
    const char* line;
    const char* refusal;
  };
  const Case cases[] = {
      {"", "no command"},
      {"frobnicate", "unknown command frobnicate"},
      {"status now", "usage: status [--json]"},
      {"kick --json", "usage: kick NUMBER"},
      {"kick 99", "no player 99"},
      {"kick 0", "no player 0"},
      {"kick -1", "no player -1"},
      {"kick \x1b[31m", "no player ?[31m"},
      {"ban 300.1.2.3", "not an address or range: 300.1.2.3"},
      {"ban 1.2.3", "not an address or range: 1.2.3"},
      {"ban 1.2.3.4/33", "not an address or range: 1.2.3.4/33"},
      {"ban 1.2.3.4/", "not an address or range: 1.2.3.4/"},
      {"ban 1.2.3.4/-1", "not an address or range: 1.2.3.4/-1"},
      {"ban 1.2.3.4 5x", "not a duration: 5x"},
      {"ban 1.2.3.4 0", "not a duration: 0"},
      {"unban 1.2.3.4", "no ban on 1.2.3.4"},
      {"minimum-version 12abc", "not a version: 12abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ControlReply reply = ask(c.line);
    ASSERT_TRUE(reply.reached) << reply.failure;
    EXPECT_EQ(reply.refusal, c.refusal);
    EXPECT_TRUE(reply.body.empty());
  }
  // None of the refused ban lines left a ban behind.
  EXPECT_TRUE(server->bans().entries().empty());
}

TEST_F(ControlTest, LineTooLongIsRefusedAndTheSocketServesOn) {
  // "status " plus kControlLineMax more characters exceeds the limit.
  const ControlReply reply = ask("status " + std::string(kControlLineMax, 'x'));
  ASSERT_TRUE(reply.reached) << reply.failure;
  EXPECT_EQ(reply.refusal, "line too long");
  // After the refusal, the same socket still answers a normal command.
  EXPECT_TRUE(contains(done("status"), "players 0"));
}

TEST_F(ControlTest, KickTellsTheRoomAndTheLobby) {
  // Two players share a room and a third stays in the lobby. Clearing the log first leaves only
  // what the kick writes.
  std::vector<EnetClient*> room = room_of(2);
  EnetClient& lobby = join();
  take_log();
  const int kicked = room[1]->number;
  EXPECT_EQ(done("kick " + std::to_string(kicked)),
            Lines{"kicked player " + std::to_string(kicked)});
  const Bytes clear = {SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(kicked)};
  ASSERT_TRUE(wait_until(
      [&] {
        // The whole inbox is searched, since other messages may arrive before the clear.
        return std::find(room[0]->inbox.begin(), room[0]->inbox.end(), clear) !=
               room[0]->inbox.end();
      },
      "the room told"));
  EXPECT_TRUE(wait_until([&] { return room[1]->disconnected; }, "the kicked client gone"));
  const Lines log_lines = take_log();
  EXPECT_NE(std::find(log_lines.begin(), log_lines.end(),
                      std::to_string(kicked) + ": kicked by the operator, disconnecting"),
            log_lines.end())
      << ::testing::PrintToString(log_lines);
  // The lobby's next room data shows room 1 down to one player.
  const Bytes room_data = next_with_code(lobby, SKELNET_ROOM_DATA);
  EXPECT_EQ(decode(room_data).counts.at(1), 1);
}

TEST_F(ControlTest, MinimumVersionIsSetRecheckedAndReset) {
  // A minimum above the client's own version, so a recheck refuses it.
  constexpr std::uint32_t kNewer = kClientVersion + 100;
  EnetClient& client = join();
  EXPECT_EQ(done("minimum-version " + std::to_string(kNewer)),
            Lines{"minimum version " + std::to_string(kNewer) + ", set by the operator"});
  // Setting the minimum makes the server ask connected clients to recheck. A client that answers
  // with its own version is told it is too old, with kNewer as the minimum.
  next_with_code(client, SKELNET_RECHECK);
  client.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  EXPECT_EQ(decode(next_with_code(client, SKELNET_YOU_TOO_OLD)).value, kNewer);

  // After a reset, a new client at the old version is given a number again. The bare command
  // reports the current value.
  EXPECT_EQ(done("minimum-version reset"), Lines{"minimum version none, set by the operator"});
  EnetClient& later = connect();
  handshake(later, kClientVersion);
  EXPECT_GE(later.number, 0);
  EXPECT_EQ(done("minimum-version"), Lines{"minimum version none, set by the operator"});
}

// Only the server's own user and root: the socket's mode keeps others out, and should it be
// opened to them, the peer's credentials still do.
TEST_F(ControlTest, OtherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct Case {
    const char* name;
    bool opened;  // Socket and directory opened to everybody.
    // 4, from the child's _exit, means it could not change user.
    int verdict;  // What the child found: 1 no connection, 2 refused, 3 anything else.
  };
  const Case cases[] = {{"ModeKeepsOut", false, 1}, {"CredentialsKeepOut", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opened) {
      // With the modes opened, the connection gets through, and only the peer credential check
      // refuses it.
      ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The forked child drops to a non-root group and user before asking; the group goes first,
      // while it is still permitted.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
      const ControlReply reply = ask_server(path, "status", 5000);
      if (!reply.reached) _exit(1);
      _exit(reply.refusal == "not permitted" && reply.body.empty() ? 2 : 3);
    }
    int status = 0;
    // waitpid with WNOHANG is polled inside wait_until, so the server keeps pumping and can answer
    // the child.
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; },
                           "the other user's attempt"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.verdict);
  }
}

TEST_F(ControlTest, BannedAddressCannotConnectInEitherDialect) {
  const std::uint32_t banned = loopback_host(2);
  EnetClient& there = join(banned);
  EnetClient& elsewhere = join(loopback_host(3));
  take_log();

  // Banning kicks the one player already connected from that address and writes the ban file,
  // which must match the server's list.
  EXPECT_EQ(done("ban 127.0.0.2"), Lines{"banned 127.0.0.2 forever, kicked 1"});
  EXPECT_TRUE(wait_until([&] { return there.disconnected; }, "the banned player kicked"));
  BanList on_disk;
  EXPECT_EQ(read_ban_file(directory + "/bans", &on_disk), "");
  EXPECT_EQ(on_disk, server->bans());

  // New clients of both dialects from the banned address must not connect within the watch. Both
  // refusals are counted, but the log line appears only once.
  clients.push_back(std::make_unique<EnetClient>(port, 2, banned));
  EXPECT_FALSE(connects_within_watch(*clients.back()));
  legacy.push_back(std::make_unique<LegacyClient>(port, 0x5EED0001, banned));
  legacy.back()->connect();
  EXPECT_FALSE(connects_within_watch(*legacy.back()));
  EXPECT_GE(server->stats().refused_banned, 2u);
  const Lines log_lines = take_log();
  EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(), "127.0.0.2: banned, connection refused"),
            1)
      << ::testing::PrintToString(log_lines);
  // The client from the other address stays connected.
  EXPECT_FALSE(elsewhere.disconnected);

  EXPECT_EQ(done("unban 127.0.0.2"), Lines{"unbanned 127.0.0.2"});
  EXPECT_TRUE(done("bans").empty());
  // Once the ban is lifted, a join from that address succeeds.
  join(banned);
}

TEST_F(ControlTest, BansListsRangesAndTheirEnds) {
  done("ban 10.1.2.3/8 1h");
  done("ban 192.0.2.7");
  const Lines text = done("bans");
  ASSERT_EQ(text.size(), 2u);
  // rfind at position 0 checks that the line begins with the text.
  EXPECT_EQ(text[0].rfind("10.0.0.0/8 until ", 0), 0u) << text[0];
  EXPECT_NE(text[0].find("(1h 0m 0s left)"), std::string::npos) << text[0];
  EXPECT_EQ(text[1], "192.0.2.7 forever");
  const Lines json = done("bans --json");
  ASSERT_EQ(json.size(), 1u);
  // A ban without an end is listed as forever in text and as a null until in JSON.
  EXPECT_NE(json[0].find("{\"range\":\"192.0.2.7\",\"until\":null}"), std::string::npos) << json[0];
  // The same range again replaces its ban.
  done("ban 10.0.0.0/8");
  // Banning the same range again without a duration makes it forever, and the list still holds two
  // entries.
  EXPECT_EQ(done("bans"), (Lines{"10.0.0.0/8 forever", "192.0.2.7 forever"}));
}

}  // namespace
