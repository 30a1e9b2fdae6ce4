/*
 * Checks the server's pure rule functions against fixed tables of cases: welcome verdicts, the
 * announced version floor, the ranges of room and player numbers, room populations, the lowest
 * free room, readiness, update timing and the serve failure line. The fixture keeps a player table
 * indexed by slot, and `place` and `place_stale` fill single entries before each query. Every
 * table-driven test names its case with SCOPED_TRACE so that a failing row can be identified.
 */
#include "server/rules.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A player table as the server keeps it: one entry per peer slot, all empty at first.
class RulesTest : public ::testing::Test {
 protected:
  // Each slot starts with number -1, so it counts as no player until `place` gives it a number.
  RulesTest() : players(NETWORK_PLAYERS_MAX, PlayerData(-1, "", 0)) {}

  void place(int number, int room, int ready = 0) {
    // Index and number agree, so slot n holds player n. The casts to int8 keep a ready value of -1
    // as -1, which the readiness test relies on.
    PlayerData& player = players[number];
    player.number = static_cast<std::int8_t>(number);
    player.room = static_cast<std::int8_t>(room);
    player.ready = static_cast<std::int8_t>(ready);
  }

  // An empty entry that still names a room, as a reset never leaves it but a bug might.
  void place_stale(int index, int room, int ready = 0) {
    place(index, room, ready);
    // Clearing only the number leaves room and ready set, so the tests can show that the rules
    // look at the number and ignore such entries.
    players[index].number = -1;
  }

  std::vector<PlayerData> players;
};

TEST_F(RulesTest, JudgesWelcomeByFirstMatchingCase) {
  struct Case {
    const char* name;
    WelcomeData welcome;  // protocol, version, minimum.
    std::uint32_t server_minimum;
    bool adopt;
    WelcomeVerdict expected;
  };
  // The rows fix the precedence: a wrong protocol or a version below the server minimum is too old
  // before any minimum comparison. Example: {1, 50, 150} against 100 gives kTooOld even though 150
  // exceeds 100. Only after that does a higher client minimum give kAdopt or kTooNew, depending on
  // `adopt`. The last two rows show unsigned comparison, since 0x80000000 passes a minimum of 1.
  const Case cases[] = {
      {"fresh server takes any version", {1, 0, 0}, 0, true, WelcomeVerdict::kAccepted},
      {"protocol 2", {2, 2009110100, 0}, 0, true, WelcomeVerdict::kTooOld},
      {"protocol 0", {0, 2009110100, 0}, 0, true, WelcomeVerdict::kTooOld},
      {"version below minimum", {1, 99, 0}, 100, true, WelcomeVerdict::kTooOld},
      {"version equal to minimum", {1, 100, 0}, 100, true, WelcomeVerdict::kAccepted},
      {"higher minimum adopted", {1, 200, 150}, 100, true, WelcomeVerdict::kAdopt},
      {"higher minimum refused", {1, 200, 150}, 100, false, WelcomeVerdict::kTooNew},
      {"equal minimum", {1, 200, 100}, 100, false, WelcomeVerdict::kAccepted},
      {"too old before adopt", {2, 200, 150}, 100, true, WelcomeVerdict::kTooOld},
      {"too old before too new", {1, 50, 150}, 100, false, WelcomeVerdict::kTooOld},
      {"version compared unsigned", {1, 0x80000000, 0}, 1, true, WelcomeVerdict::kAccepted},
      {"minimum compared unsigned", {1, 0xFFFFFFFF, 0xFFFFFFFF}, 1, true, WelcomeVerdict::kAdopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_welcome(c.welcome, c.server_minimum, c.adopt), c.expected);
  }
}

TEST_F(RulesTest, AnnouncedMinimumNeverBelowFloor) {
  EXPECT_EQ(announced_minimum(0), VERSION_FLOOR);
  EXPECT_EQ(announced_minimum(VERSION_FLOOR - 1), VERSION_FLOOR);
  EXPECT_EQ(announced_minimum(VERSION_FLOOR), VERSION_FLOOR);
  EXPECT_EQ(announced_minimum(VERSION_FLOOR + 1), VERSION_FLOOR + 1);
  EXPECT_EQ(announced_minimum(0xFFFFFFFF), 0xFFFFFFFFu);
}

// Both ranges are 0 to 126, one value per slot of the 127-entry table.
TEST_F(RulesTest, RoomsAndPlayersRunFromZeroTo126) {
  struct Case {
    int value;
    bool valid;
  };
  const Case cases[] = {{-128, false}, {-1, false},  {0, true},    {1, true},
                        {126, true},   {127, false}, {255, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_room(c.value), c.valid);
    EXPECT_EQ(is_player(c.value), c.valid);
  }
}

TEST_F(RulesTest, PopulationsCountOnlyValidPlayersInRooms) {
  place(0, 0);
  place(1, 3);
  place(2, 3);
  place(126, 126);
  place(5, -1);       // In no room.
  place_stale(7, 3);  // Empty entry naming room 3.
  // The counts are indexed by room. Only players 0, 1, 2 and 126 count, which gives a total of 4.
  // Player 5 is in room -1, and slot 7 has no number.
  const auto counts = count_room_populations(players);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[3], 2);
  EXPECT_EQ(counts[126], 1);
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 4);
}

TEST_F(RulesTest, FullRoomCountsEveryPlayer) {
  // All 127 slots in room 126 show that the last index holds a full count.
  for (int number = 0; number < NETWORK_PLAYERS_MAX; ++number) place(number, 126);
  EXPECT_EQ(count_room_populations(players)[126], 127);
}

TEST_F(RulesTest, LowestFreeRoomSkipsLobbyAndRoomsInUse) {
  // Room 0 is the lobby and is never offered, so an empty table yields 1.
  EXPECT_EQ(lowest_free_room(players), 1);

  place(0, 0);
  EXPECT_EQ(lowest_free_room(players), 1);

  place(1, 1);
  place(2, 2);
  place(3, 4);
  // Rooms 1, 2 and 4 are taken, so the first gap is 3.
  EXPECT_EQ(lowest_free_room(players), 3);

  place_stale(10, 3);
  // The stale entry naming room 3 does not take it.
  EXPECT_EQ(lowest_free_room(players), 3);
}

TEST_F(RulesTest, LowestFreeRoomFindsLastAndThenNone) {
  // Players 1 to 125 fill rooms 1 to 125, leaving only 126. Moving player 0 into it leaves no
  // room, which is reported as -1.
  for (int room = 1; room < 126; ++room) place(room, room);
  EXPECT_EQ(lowest_free_room(players), 126);
  place(0, 126);
  EXPECT_EQ(lowest_free_room(players), -1);
}

TEST_F(RulesTest, RoomIsReadyWhenNoValidPlayerThereIsUnready) {
  EXPECT_TRUE(room_is_ready(players, 4));  // Empty room.

  place(1, 4, 1);
  place(2, 4, 0);
  place(3, 5, 0);        // Another room's unready player.
  place_stale(9, 4, 0);  // Empty entries never block.
  EXPECT_FALSE(room_is_ready(players, 4));

  place(2, 4, 1);
  EXPECT_TRUE(room_is_ready(players, 4));
  place(2, 4, -1);  // Any non-zero counts as ready.
  EXPECT_TRUE(room_is_ready(players, 4));
  EXPECT_FALSE(room_is_ready(players, 5));

  place(0, 0, 1);  // The lobby is no exception.
  EXPECT_TRUE(room_is_ready(players, 0));
}

TEST_F(RulesTest, ReadinessUnchangedOnlyForZeroAfterZeroOrOneAfterNonZero) {
  struct Case {
    std::int8_t old_ready;
    std::int8_t new_ready;
    bool unchanged;
  };
  // A value counts as unchanged only when it stays 0, or when a non-zero value becomes exactly 1.
  // That is why {2, 2} counts as a change.
  const Case cases[] = {{0, 0, true},  {1, 1, true},   {2, 1, true},  {-1, 1, true},
                        {0, 1, false}, {1, 0, false},  {0, 2, false}, {1, 2, false},
                        {2, 0, false}, {0, -1, false}, {2, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_ready) + " -> " + std::to_string(c.new_ready));
    EXPECT_EQ(readiness_unchanged(c.old_ready, c.new_ready), c.unchanged);
  }
}

TEST_F(RulesTest, UpdateDueAfterIntervalAcrossWrap) {
  struct Case {
    const char* name;
    std::uint32_t now;
    std::uint32_t last;
    std::int32_t interval;
    bool due;
  };
  // A case is due when now - last, taken modulo 2^32, reaches the interval. Example: 1 -
  // 0xFFFFFFFE is 3, which is due, while 0 - 0xFFFFFFFE is 2, which is not.
  const Case cases[] = {
      {"just due", 103, 100, 3, true},
      {"one tick early", 102, 100, 3, false},
      {"same tick", 100, 100, 3, false},
      {"zero interval", 100, 100, 0, true},
      {"long overdue", 1000, 0, 3, true},
      {"due across wrap", 1, 0xFFFFFFFE, 3, true},
      {"early across wrap", 0, 0xFFFFFFFE, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_due(c.now, c.last, c.interval), c.due);
  }
}

TEST_F(RulesTest, UpdateCountScalesTicksIn32Bits) {
  struct Case {
    const char* name;
    std::uint32_t now;
    std::uint32_t start;
    std::int32_t ups;
    std::int32_t tps;
    std::uint32_t count;
  };
  // The count is (now - start) * ups / tps, computed in 32 bits. Example: 44 * 5 / 15 = 220 / 15,
  // which rounds down to 14. For the wrap, 286331153 * 15 = 4294967295 still fits, but 286331154 *
  // 15 wraps to 14, and 14 / 15 gives 0.
  const Case cases[] = {
      {"same rates", 1045, 1000, 15, 15, 45},
      {"at start", 1000, 1000, 15, 15, 0},
      {"slower updates", 45, 0, 5, 15, 15},
      {"rounds down", 44, 0, 5, 15, 14},
      {"across tick wrap", 0x10, 0xFFFFFFF0, 15, 15, 32},
      {"last exact count", 286331153, 0, 15, 15, 286331153},
      {"product wraps", 286331154, 0, 15, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_count(c.now, c.start, c.ups, c.tps), c.count);
  }
}

// The program exits 1 with this line when it is not empty: it never serves without the 1.2
// dialect, which would shut out its clients and leave their datagrams untranslated for the
// flood guard.
TEST_F(RulesTest, ServerServesOnlyWithItsHostAndTheDialect) {
  struct Case {
    const char* name;
    bool opened;
    int error;
    bool attached;
    std::string line;
  };
  // An empty line means the server may serve. A host failure appends strerror of the given error
  // to the port line.
  const Case cases[] = {
      {"both", true, 0, true, ""},
      {"no dialect", true, 0, false, "cannot serve ENet 1.2 clients on UDP port 22934"},
      {"no host", false, EADDRINUSE, false,
       std::string("cannot open UDP port 22934: ") + std::strerror(EADDRINUSE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve_failure(22934, c.opened, c.error, c.attached), c.line);
  }
}

}  // namespace
