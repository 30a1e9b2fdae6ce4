// Connections, the version handshake, disconnections, shutdown and malformed messages, seen by
// real clients of an in-process server.

#include <string>
#include <vector>

#include "net/protocol.h"
#include "server/rules.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;

constexpr std::uint32_t kNewer = 2009110200;

class HandshakeTest : public Loopback {};

// Checks the opening message a new connection gets before sending anything, and that the
// connection is logged under peer slot 0, the first one taken on this server.
TEST_F(HandshakeTest, ConnectionGetsWelcomeWithVersionFloor) {
  clients.push_back(std::make_unique<EnetClient>(port));
  EnetClient& client = *clients.back();
  EXPECT_EQ(next(client), (Bytes{2, 127, 0x77, 0xC0, 0x96, 0x54}));
  EXPECT_EQ(take_log(), Lines{"0: connect"});
}

// One welcome from a fresh connection, what the sender and a second connection then receive, and
// the log lines it adds.
struct WelcomeCase {
  const char* name;
  Bytes welcome;
  Bytes reply;   // To the sender.
  Bytes notice;  // To a bystander; empty for none.
  Lines log;     // After "0: welcome data".
  // Whether the server must drop the sender after answering.
  bool refused;
};

// Only the welcome with protocol 2 is refused. With protocol 1 and minimum 0, any version passes
// on a fresh server. A minimum of kNewer, above the current one, is adopted, so both connections
// get a recheck.
const WelcomeCase kWelcomeCases[] = {
    {"AcceptedWhateverVersionOnFreshServer", welcome_data(1, 5, 0), {10, 127, 0}, {}, {}, false},
    {"OtherProtocolIsTooOld",
     welcome_data(2, VERSION_FLOOR, 0),
     u32_message(SKELNET_YOU_TOO_OLD, 0),
     {SKELNET_SOMEONE_OLD, 0},
     {"  -> too old, he has: 2009110100"},
     true},
    {"HigherMinimumIsAdopted",
     welcome_data(1, kNewer, kNewer),
     {SKELNET_RECHECK, 127},
     {SKELNET_RECHECK, 127},
     {"  -> use new minvsn.: 2009110200", "  -> recheck all client versions"},
     false},
};

class WelcomeTest : public Loopback, public ::testing::WithParamInterface<WelcomeCase> {};

TEST_P(WelcomeTest, AnswersSenderAndTellsBystander) {
  const WelcomeCase& c = GetParam();
  EnetClient& sender = connect();
  // Connected before the welcome is sent, so that it counts among the clients told of a refusal or
  // a recheck.
  EnetClient& bystander = connect();
  take_log();
  sender.send(c.welcome);
  EXPECT_EQ(next(sender), c.reply);
  Lines log = {"0: welcome data"};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(take_log(), log);
  if (!c.notice.empty()) {
    EXPECT_EQ(next(bystander), c.notice);
  }
  // Anything else sent to the bystander would arrive before its own number.
  handshake(bystander, kNewer);
  // Numbers follow the peer slot taken at connection. The bystander is 1 even when the sender in
  // slot 0 was refused.
  EXPECT_EQ(bystander.number, 1);
  if (c.refused) {
    // The refusal is sent before the disconnection, so the disconnection is waited for rather than
    // checked at once.
    EXPECT_TRUE(wait_until([&] { return sender.disconnected; }, "the refused client to go"));
  } else {
    EXPECT_FALSE(sender.disconnected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WelcomeTest, ::testing::ValuesIn(kWelcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, AdoptionRechecksEveryClient) {
  EnetClient& old_client = connect();
  old_client.send(welcome_data(1, VERSION_FLOOR, 0));
  next_with_code(old_client, SKELNET_ASSIGN_NUMBER);
  EnetClient& new_client = connect();
  new_client.send(welcome_data(1, kNewer + 100, 0));
  next_with_code(new_client, SKELNET_ASSIGN_NUMBER);
  EnetClient& raiser = connect();
  take_log();

  // Raising the minimum sends a recheck to every connected client, the raiser included.
  raiser.send(welcome_data(1, kNewer, kNewer));
  for (EnetClient* client : {&old_client, &new_client, &raiser})
    EXPECT_EQ(next(*client), (Bytes{SKELNET_RECHECK, 127}));

  // Answering the recheck with the floor version, below the adopted minimum, brings a refusal
  // carrying that minimum. The others hear of an old player with the old client's number 0.
  old_client.send(welcome_data(1, VERSION_FLOOR, 0));
  EXPECT_EQ(next(old_client), u32_message(SKELNET_YOU_TOO_OLD, kNewer));
  EXPECT_EQ(next(new_client), (Bytes{SKELNET_SOMEONE_OLD, 0}));
  EXPECT_EQ(next(raiser), (Bytes{SKELNET_SOMEONE_OLD, 0}));
  EXPECT_TRUE(wait_until([&] { return old_client.disconnected; }, "the refused client to go"));

  // A version at or above the minimum passes the recheck and is logged as okay. The raiser, still
  // unnumbered, gets its number 2 only now. Its repeated minimum equals the current one, so
  // nothing more is logged for it.
  new_client.send(welcome_data(1, kNewer + 100, 0));
  raiser.send(welcome_data(1, kNewer, kNewer));
  EXPECT_EQ(next(raiser), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 2}));
  EXPECT_EQ(take_log(), (Lines{"2: welcome data", "  -> use new minvsn.: 2009110200",
                               "  -> recheck all client versions", "0: welcome data",
                               "  -> too old, he has: 2009110100", "0: disconnect",
                               "1: welcome data", "  -> version recheck okay", "2: welcome data"}));

  // A newcomer hears the adopted minimum; a lower one than that is no reason to adopt.
  EnetClient& late = *clients.emplace_back(std::make_unique<EnetClient>(port));
  // A connection made after adoption is welcomed with the adopted minimum, not the floor.
  EXPECT_EQ(next(late), u32_message(SKELNET_WELCOME_DATA, kNewer));
  // A minimum of kNewer - 1 is below the adopted one, so there is no recheck, only a plain 3-byte
  // number assignment.
  late.send(welcome_data(1, kNewer, kNewer - 1));
  EXPECT_EQ(next_with_code(late, SKELNET_ASSIGN_NUMBER).size(), 3u);
}

// The version check is not strict: a version equal to the minimum gets a number.
TEST_F(HandshakeTest, VersionAtMinimumIsAccepted) {
  EnetClient& raiser = connect();
  raiser.send(welcome_data(1, kNewer, kNewer));
  next_with_code(raiser, SKELNET_RECHECK);
  EnetClient& client = connect();
  client.send(welcome_data(1, kNewer, kNewer));
  EXPECT_EQ(next(client), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 1}));
}

TEST_F(HandshakeTest, RepeatedWelcomeChangesNothing) {
  EnetClient& client = join();
  take_log();
  // A numbered client repeating its welcome is treated as a recheck. It passes, is logged as okay,
  // and nothing is sent back.
  client.send(welcome_data(1, VERSION_FLOOR, 0));
  EXPECT_EQ(sync({&client}), std::vector<std::vector<Bytes>>{{}});
  EXPECT_EQ(take_log(), (Lines{"0: welcome data", "  -> version recheck okay"}));
}

TEST_F(HandshakeTest, DisconnectionFromNoRoomTellsOnlyTheLobby) {
  EnetClient& lobby = join();
  // Connected but never numbered, so the leaver stands in no room.
  EnetClient& leaver = connect();
  take_log();
  leaver.disconnect();
  Bytes counts = next_with_code(lobby, SKELNET_ROOM_DATA);
  ASSERT_EQ(counts.size(), SKELNET_ROOM_DATA_LENGTH);
  EXPECT_EQ(counts[2], 1);  // The lobby player alone.
  EXPECT_EQ(take_log(), Lines{"1: disconnect"});
}

TEST_F(HandshakeTest, DisconnectionTellsOldRoomThenLobby) {
  EnetClient& lobby = join();
  EnetClient& stayer = join();
  EnetClient& leaver = join();
  // The last two players both move into room 3, leaving the first alone in the lobby.
  for (EnetClient* client : {&stayer, &leaver}) client->send(room_change(client->number, 3));
  drain({&stayer, &leaver});
  drain({&lobby});
  take_log();

  leaver.disconnect();
  // The departure is announced to room 3 by the leaver's number, 2.
  EXPECT_EQ(next(stayer), (Bytes{SKELNET_PLAYER_CLEAR, 2}));
  Bytes counts = next_with_code(lobby, SKELNET_ROOM_DATA);
  ASSERT_EQ(counts.size(), SKELNET_ROOM_DATA_LENGTH);
  // Room counts start at byte 2, so this byte is room 3, which now holds only the stayer.
  EXPECT_EQ(counts[2 + 3], 1);
  EXPECT_EQ(take_log(), Lines{"2: disconnect"});
  EXPECT_EQ(sync({&stayer}), std::vector<std::vector<Bytes>>{{}});
}

TEST_F(HandshakeTest, ShutdownKicksEverySlotInOrder) {
  std::vector<EnetClient*> lobby;
  for (int i = 0; i < 4; ++i) lobby.push_back(&join());
  EnetClient& roomless = connect();
  drain(lobby);
  // Raw recording catches the kick byte and notices that the inbox helpers would not show.
  for (auto& client : clients) client->record_wire();

  stop_server();
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& client : clients)
          if (!client->disconnected) return false;
        return true;
      },
      "every client to be disconnected"));
  // Each kick's notice is queued for the players not yet kicked and leaves with the next kick's
  // flush; ENet drops what is still queued for a peer when that peer is told to disconnect, so
  // player k sees the notices of players 0 to k - 2, in order, and then its own kick.
  const Bytes kicked{0xFF};
  for (int k = 0; k < 4; ++k) {
    std::vector<Bytes> expected;
    for (int j = 0; j + 1 < k; ++j)
      expected.push_back(
          {SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(j)});
    expected.push_back(kicked);
    EXPECT_EQ(lobby[k]->wire, expected) << "client " << k;
  }
  // The unnumbered client hears none of the lobby players' departures, only its own kick.
  EXPECT_EQ(roomless.wire, std::vector<Bytes>{kicked});
}

// Each message names nothing the server serves, or holds no end to its text.
struct DroppedCase {
  const char* name;
  Bytes message;
};

// Each of these comes from a numbered lobby player. None of them may reach anyone or add a log
// line.
const DroppedCase kDroppedCases[] = {
    {"level text without NUL", {SKELNET_LEVEL_FILE, 0, 'a', 'b'}},
    {"game start from a client", {SKELNET_GAME_START, 127, 1, 0}},
    {"refusal from a client", u32_message(SKELNET_YOU_TOO_OLD, 0)},
    {"undefined code", {99, 0, 0, 0}},
};

TEST_F(HandshakeTest, MalformedAndServerOnlyMessagesChangeNothing) {
  EnetClient& sender = join();
  EnetClient& other = join();
  drain({&sender, &other});
  take_log();
  for (const DroppedCase& c : kDroppedCases) {
    SCOPED_TRACE(c.name);
    sender.send(c.message);
    // The sync marker proves that nothing was queued for either client before it.
    EXPECT_EQ(sync({&sender, &other}), (std::vector<std::vector<Bytes>>{{}, {}}));
    EXPECT_EQ(take_log(), Lines{});
  }
  // Still serving: a full message of the same kind works.
  sender.send(room_change(sender.number, 0));
  // A move to room 0 by a player already in the lobby is still answered with a room change.
  EXPECT_EQ(next(sender), (Bytes{SKELNET_ROOM_CHANGE, 127, 0}));
}

}  // namespace
