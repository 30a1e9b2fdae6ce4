// Readiness, game starts, replay relays and update notifications, seen by real clients of an
// in-process server whose tick counter the tests advance by hand.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "permu/permu.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;
using Received = std::vector<std::vector<Bytes>>;

Bytes updates(std::uint32_t count) { return u32_message(SKELNET_UPDATES, count); }

// A SKELNET_GAME_START for `n` players: each position 0 to n - 1 exactly once.
::testing::AssertionResult is_game_start(const Bytes& message, std::size_t n) {
  if (message.size() != n + 3 || message[0] != SKELNET_GAME_START || message[1] != 127 ||
      message[2] != n)
    return ::testing::AssertionFailure() << describe(message) << " is no start for " << n;
  Bytes order(message.begin() + 3, message.end());
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < n; ++i)
    if (order[i] != i) return ::testing::AssertionFailure() << describe(message) << " repeats";
  return ::testing::AssertionSuccess();
}

class GamesTest : public Loopback {
 protected:
  // Sends the message and returns what each player of `room` got before the sync marker, in the
  // room's order. The sender speaks first, so that its message is handled before the marker.
  Received say(EnetClient& sender, const Bytes& message, const std::vector<EnetClient*>& room) {
    sender.send(message);
    std::vector<EnetClient*> order = {&sender};
    for (EnetClient* client : room)
      if (client != &sender) order.push_back(client);
    const Received got = sync(order);
    Received in_room_order;
    for (EnetClient* client : room)
      in_room_order.push_back(got[std::find(order.begin(), order.end(), client) - order.begin()]);
    return in_room_order;
  }

  // A lone player in room 1 becomes ready; its game start is checked and taken off.
  void start_alone(EnetClient& player) {
    const Bytes ready = player_data(player.number, 1, 1);
    player.send(ready);
    EXPECT_EQ(next(player), ready);
    EXPECT_EQ(next(player), (Bytes{SKELNET_GAME_START, 127, 1, 0}));
  }
};

TEST_F(GamesTest, LoneReadyPlayerStartsGameAndGetsUpdates) {
  EnetClient& player = *room_of(1).front();
  ticks = 30;
  start_alone(player);
  EXPECT_EQ(take_log(), (Lines{"0: player data", "Starting game in room 1"}));
  // The first notification goes out in the next pass, then one every third tick.
  EXPECT_EQ(next(player), updates(0));
  ticks = 33;
  EXPECT_EQ(next(player), updates(3));
}

// One player's record after another, in a room where each reaches everybody.
struct Step {
  int who;  // Position in the room.
  int ready;
  const char* name;
  bool starts = false;
};

struct ReadinessCase {
  const char* name;
  int players;
  std::vector<Step> steps;
};

const ReadinessCase kReadinessCases[] = {
    {"ReadyLeavesOthersReady", 2, {{1, 1, "b"}, {0, 1, "a", true}}},
    {"SameReadyAgainClearsSender", 2, {{0, 1, "a"}, {0, 1, "renamed"}, {1, 1, "b"}}},
    {"SameReadyAgainClearsOthers",
     3,
     {{0, 1, "a"}, {1, 1, "b"}, {0, 1, "renamed"}, {2, 1, "c"}, {0, 1, "a"}}},
    {"NotReadyAgainClearsOthers", 2, {{0, 1, "a"}, {1, 0, "renamed"}, {1, 1, "b"}}},
    {"NotReadyLeavesOthersReady",
     3,
     {{0, 1, "a"}, {1, 1, "b"}, {1, 0, "b"}, {1, 1, "b"}, {2, 1, "c", true}}},
    {"OtherValueIsReadyAndNeverClears", 2, {{0, 1, "a"}, {0, 2, "a"}, {1, 1, "b", true}}},
    {"MinusOneAgainNeverClears", 2, {{0, 255, "a"}, {0, 255, "renamed"}, {1, 1, "b", true}}},
    {"OneAfterOtherValueClears", 2, {{0, 2, "a"}, {0, 1, "a"}, {1, 1, "b"}}},
    // Were the start to leave "a" ready, its next 1 would count as unchanged and clear "b".
    {"GameStartClearsEveryone",
     2,
     {{0, 1, "a"}, {1, 1, "b", true}, {0, 1, "a"}, {1, 1, "b", true}}},
};

void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class ReadinessTest : public GamesTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(ReadinessTest, EveryRecordIsRelayedAndOnlyAFullyReadyRoomStarts) {
  const ReadinessCase& c = GetParam();
  const std::vector<EnetClient*> room = room_of(c.players);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    EnetClient& sender = *room[step.who];
    const Bytes record = player_data(sender.number, 1, step.ready, step.name);
    for (const std::vector<Bytes>& got : say(sender, record, room)) {
      ASSERT_EQ(got.size(), step.starts ? 2u : 1u) << ::testing::PrintToString(describe(got));
      EXPECT_EQ(got[0], record);
      if (step.starts) {
        EXPECT_TRUE(is_game_start(got[1], room.size()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadinessTest, ::testing::ValuesIn(kReadinessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GamesTest, RecordIsRelayedAsThirtyNineBytes) {
  const std::vector<EnetClient*> room = room_of(2);
  // A name that fills all 33 bytes without a NUL, then bytes the record has no place for.
  Bytes record = player_data(room[0]->number, 1, 0, std::string(32, 'n'), 7, 9);
  record[38] = 'z';
  Bytes sent = record;
  sent.insert(sent.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(say(*room[0], sent, room), (Received{{record}, {record}}));
}

TEST_F(GamesTest, RecordNamingAnotherRoomMovesNobody) {
  const std::vector<EnetClient*> room = room_of(2);
  EnetClient& lobby = join();
  take_log();
  // Only a move changes rooms: the record is taken, but the sender stays where it stands, and
  // the lobby hears nothing.
  const Bytes record = player_data(room[0]->number, 0, 0, "renamed");
  EXPECT_EQ(say(*room[0], record, room),
            (Received{{player_data(room[0]->number, 1, 0, "renamed")},
                      {player_data(room[0]->number, 1, 0, "renamed")}}));
  EXPECT_EQ(sync({&lobby}), Received{{}});
  EXPECT_EQ(take_log(), Lines{"0: player data"});

  // A player in no room naming a room still lands in the lobby, with the messages of a move.
  EnetClient& newcomer = connect();
  handshake(newcomer);
  newcomer.send(player_data(newcomer.number, 1, 0));
  EXPECT_EQ(describe(next(newcomer)), "room change 0");
  const Received seen = sync({&lobby, &newcomer});
  EXPECT_EQ(describe(seen[0]),
            (Lines{"player data " + std::to_string(newcomer.number) + " room 0 ready 0",
                   "room data 0:2 1:2"}));
}

TEST_F(GamesTest, RecordWithNoRoomMovesTheSenderFromItsRoomIntoTheLobby) {
  const std::vector<EnetClient*> room = room_of(2);
  EnetClient& a = *room[0];
  EnetClient& b = *room[1];
  EnetClient& lobby = join();
  take_log();
  const std::string an = std::to_string(a.number);
  const std::string ln = std::to_string(lobby.number);

  // Exactly the messages of a move from room 1 into the lobby: the room left hears of it too.
  a.send(player_data(a.number, 255, 0, "renamed"));
  EXPECT_EQ(describe(next(a)), "room change 0");
  const Received now_in_lobby = sync({&a, &lobby});
  EXPECT_EQ(describe(now_in_lobby[0]), (Lines{"player before " + ln + " room 0 ready 0",
                                              "level '' from 127", "room data 0:2 1:1"}));
  EXPECT_EQ(now_in_lobby[1],
            (std::vector<Bytes>{player_data(a.number, 0, 0, "renamed"), now_in_lobby[0].back()}));
  EXPECT_EQ(describe(sync({&b})[0]), Lines{"out to " + an + " 0"});
  EXPECT_EQ(take_log(),
            (Lines{an + ": player data", "Player " + an + " switches into room 0.",
                   "  -> send info about player " + ln, "  -> submitting current level"}));

  // A newcomer in room 1 finds only the player who stayed.
  EnetClient& newcomer = join();
  newcomer.send(room_change(newcomer.number, 1));
  EXPECT_EQ(describe(next(newcomer)), "room change 1");
  EXPECT_EQ(describe(next(newcomer)),
            "player before " + std::to_string(b.number) + " room 1 ready 0");
  EXPECT_EQ(describe(next(newcomer)).rfind("level", 0), 0u);
}

TEST_F(GamesTest, AllReadyLobbyStartsGameInRoomZero) {
  EnetClient& elsewhere = *room_of(1).front();  // Not ready, and in another room.
  EnetClient& first = join();
  EnetClient& last = join();
  const std::vector<EnetClient*> lobby = {&first, &last};
  drain(lobby);
  take_log();

  const Bytes first_ready = player_data(first.number, 0, 1);
  EXPECT_EQ(say(first, first_ready, lobby), (Received{{first_ready}, {first_ready}}));
  const Received got = say(last, player_data(last.number, 0, 1), lobby);
  for (const std::vector<Bytes>& messages : got) {
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(is_game_start(messages[1], 2));
    EXPECT_EQ(messages[1], got[0][1]);
  }
  EXPECT_EQ(take_log(), (Lines{"1: player data", "2: player data", "Starting game in room 0"}));
  EXPECT_EQ(sync({&elsewhere}), Received{{}});
}

TEST_F(GamesTest, EveryPlayerGetsTheSameOrderOfThree) {
  const std::vector<EnetClient*> room = room_of(3);
  say(*room[1], player_data(room[1]->number, 1, 1), room);
  say(*room[2], player_data(room[2]->number, 1, 1), room);
  const Received got = say(*room[0], player_data(room[0]->number, 1, 1), room);
  for (const std::vector<Bytes>& messages : got) {
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].size(), 6u);
    EXPECT_TRUE(is_game_start(messages[1], 3));
    EXPECT_EQ(messages[1], got[0][1]);
  }
}

TEST_F(GamesTest, OrderIsDrawnFromTheServersOwnSeededGenerator) {
  const std::vector<EnetClient*> room = room_of(5);
  // The C library's generator is no business of the server's.
  std::srand(1);
  for (std::size_t i = 1; i < room.size(); ++i)
    say(*room[i], player_data(room[i]->number, 1, 1), room);
  const Received got = say(*room[0], player_data(room[0]->number, 1, 1), room);
  std::mt19937 random(kSeed);
  const Permu expected(5, random);
  ASSERT_EQ(got[0].size(), 2u);
  Bytes start = {SKELNET_GAME_START, 127, 5};
  for (unsigned int i = 0; i < 5; ++i) start.push_back(static_cast<std::uint8_t>(expected[i]));
  EXPECT_EQ(got[0][1], start) << describe(got[0][1]);
}

// The start tick of each case puts the counter's wrap before the start, between two
// notifications, or nowhere near.
class UpdatesTest : public GamesTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(UpdatesTest, CountTicksSinceStartEveryThirdTickUntilRoomIsRecreated) {
  const std::uint32_t start = GetParam();
  EnetClient& player = *room_of(1).front();
  ticks = start;
  start_alone(player);
  EXPECT_EQ(next(player), updates(0));
  ticks = start + 2;
  EXPECT_EQ(sync({&player}), Received{{}});
  ticks = start + 3;
  EXPECT_EQ(next(player), updates(3));
  ticks = start + 45;
  EXPECT_EQ(next(player), updates(45));
  EXPECT_EQ(sync({&player}), Received{{}});

  // A game end is only passed on; the clock keeps going.
  const Bytes end = {SKELNET_GAME_END, static_cast<std::uint8_t>(player.number), 9};
  player.send(end);
  EXPECT_EQ(next(player), end);
  ticks = start + 48;
  EXPECT_EQ(next(player), updates(48));

  // Leaving empties the room but keeps its game for whoever comes back.
  player.send(room_change(player.number, 0));
  drain({&player});
  ticks = start + 51;
  player.send(room_change(player.number, 1));
  drain({&player});
  ticks = start + 54;
  EXPECT_EQ(next(player), updates(54));

  // Creating room 1 afresh ends its game for good.
  player.send(room_change(player.number, 0));
  drain({&player});
  player.send(room_create(player.number));
  EXPECT_EQ(next(player), (Bytes{SKELNET_ROOM_CHANGE, 127, 1}));
  drain({&player});
  for (std::uint32_t later : {start + 57, start + 60, start + 100}) {
    ticks = later;
    EXPECT_EQ(sync({&player}), Received{{}});
  }
}

INSTANTIATE_TEST_SUITE_P(StartTicks, UpdatesTest,
                         ::testing::Values(1000u, 0xFFFFFFFEu, 0xFFFFFFE0u));

TEST_F(GamesTest, GameStartedAtTickZeroGetsUpdates) {
  EnetClient& player = *room_of(1).front();
  start_alone(player);
  EXPECT_EQ(sync({&player}), Received{{}});
  ticks = 3;
  EXPECT_EQ(next(player), updates(3));
}

TEST_F(GamesTest, ReplayIsEchoedWholeToTheSendersRoomOnly) {
  const std::vector<EnetClient*> room = room_of(2);
  EnetClient& lobby = join();
  take_log();
  const Bytes record = replay_data(room[0]->number, 5, 0x01020304, 0xA0B0C0D0);
  Bytes longer = record;
  longer.insert(longer.end(), {0, 1, 2, 3});
  const Bytes names_other = replay_data(room[1]->number, 6, 0, 0);
  for (const Bytes& replay : {record, longer, names_other}) {
    SCOPED_TRACE(::testing::PrintToString(describe(replay)));
    EXPECT_EQ(say(*room[0], replay, room), (Received{{replay}, {replay}}));
    EXPECT_EQ(sync({&lobby}), Received{{}});
  }
  EXPECT_EQ(take_log(), Lines{});
}

TEST_F(GamesTest, ReplayFromNoRoomReachesNobody) {
  const std::vector<EnetClient*> room = room_of(1);
  EnetClient& lobby = join();
  EnetClient& stranger = connect();
  stranger.send(replay_data(0, 5, 1, 2));
  // Handled in order: the stranger's number would follow anything sent to it.
  handshake(stranger);
  EXPECT_EQ(sync(room), Received{{}});
  EXPECT_EQ(sync({&lobby}), Received{{}});
}

TEST_F(GamesTest, PlayerDataLogsTheNumberHeldBeforeAndIgnoresStrangers) {
  EnetClient& stranger = connect();  // Peer 0, without a number yet.
  const std::vector<EnetClient*> room = room_of(2);
  EnetClient& a = *room[0];
  take_log();

  // Naming someone else is logged and ignored; naming itself brings an unnumbered client into
  // the lobby. Both lines show the number held before: none.
  stranger.send(player_data(a.number, 255, 1));
  stranger.send(player_data(0, 255, 0));
  EXPECT_EQ(next(stranger), (Bytes{SKELNET_ROOM_CHANGE, 127, 0}));
  const Lines lines = take_log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-1: player data");
  EXPECT_EQ(lines[1], "-1: player data");
  EXPECT_EQ(lines[2], "Player 0 switches into room 0.");
  EXPECT_EQ(sync(room), (Received{{}, {}}));
  drain({&stranger});
  take_log();

  const Bytes renamed = player_data(0, 0, 0, "renamed");
  EXPECT_EQ(say(stranger, renamed, {&stranger}), Received{{renamed}});
  EXPECT_EQ(take_log(), Lines{"0: player data"});

  // A numbered sender naming someone else, or a room that does not exist, is logged and ignored;
  // the sender stays where it was.
  const Bytes ignored[] = {player_data(room[1]->number, 1, 1), player_data(a.number, 127, 1),
                           player_data(a.number, 200, 1), player_data(a.number, 254, 1)};
  for (const Bytes& record : ignored) {
    SCOPED_TRACE(describe(record));
    EXPECT_EQ(say(a, record, room), (Received{{}, {}}));
    EXPECT_EQ(take_log(), Lines{"1: player data"});
  }
}

}  // namespace
