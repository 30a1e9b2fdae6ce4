// Moves between rooms, room creation, the lobby's populations, level files and relays, seen by
// real clients of an in-process server.

#include <string>
#include <vector>

#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;

// Each helper sends from a real client and then reads that client's own inbox, so the server's
// replies arrive in the order the assertions expect.
class RoomsTest : public Loopback {
 protected:
  // Sends the request and waits until the mover has been told its room; returns that room.
  // What arrived before belongs to earlier events and is dropped.
  int request(EnetClient& client, const Bytes& message) {
    client.send(message);
    for (Bytes change = next(client); !change.empty(); change = next(client))
      if (change[0] == SKELNET_ROOM_CHANGE && change.size() == 3) return change[2];
    return -1;
  }
  int create(EnetClient& client) { return request(client, room_create(client.number)); }
  // client.number is the mover's own number; a move naming another player is ignored (see
  // RequestsOutsideTheRulesAreIgnored).
  int enter(EnetClient& client, int room) {
    return request(client, room_change(client.number, room));
  }

  // What each group received, by room, after syncing each.
  std::vector<Lines> heard(const std::vector<std::vector<EnetClient*>>& rooms) {
    std::vector<Lines> all;
    for (const auto& room : rooms)
      for (const auto& messages : sync(room)) all.push_back(describe(messages));
    return all;
  }
};

TEST_F(RoomsTest, MoveTellsEachReceiverInOrder) {
  EnetClient& lobby = join();
  EnetClient& mover = join();
  EnetClient& old_mate = join();
  EnetClient& new_mate = join();
  // join leaves players in room 0, and creation counts up from 1: mover takes room 1 and new_mate,
  // creating next, room 2.
  ASSERT_EQ(create(mover), 1);
  ASSERT_EQ(enter(old_mate, 1), 1);
  ASSERT_EQ(create(new_mate), 2);
  new_mate.send(level_file(new_mate.number, "hills"));
  // Ready in its old room; the room it enters still sees it ready.
  mover.send(player_data(mover.number, 1, 1));
  // Each room is drained on its own to clear earlier traffic, and take_log drops the log so far,
  // so only the move below is checked.
  drain({&lobby});
  drain({&mover, &old_mate});
  drain({&new_mate});
  take_log();

  mover.send(room_change(mover.number, 2));
  // Entries run mover, new_mate, old_mate, lobby: the mover gets its room, the record of player 3
  // and the room's level; the new room gets the mover's record; the old room only hears it left;
  // the lobby gets the new counts.
  EXPECT_EQ(heard({{&mover, &new_mate}, {&old_mate}, {&lobby}}),
            (std::vector<Lines>{
                {"room change 2", "player before 3 room 2 ready 0", "level 'hills' from 127"},
                {"player data 1 room 2 ready 1"},
                {"out to 1 2"},
                {"room data 0:1 1:1 2:2"}}));
  EXPECT_EQ(take_log(), (Lines{"Player 1 switches into room 2.", "  -> send info about player 3",
                               "  -> submitting current level"}));

  mover.send(room_change(mover.number, 0));
  // Back in room 0 the mover and lobby both get the room data, the lobby's record carries ready 0,
  // the room left gets the leaving message, and old_mate, in neither room, hears nothing.
  EXPECT_EQ(heard({{&mover, &lobby}, {&new_mate}, {&old_mate}}),
            (std::vector<Lines>{{"room change 0", "player before 0 room 0 ready 0",
                                 "level '' from 127", "room data 0:2 1:1 2:1"},
                                {"player data 1 room 0 ready 0", "room data 0:2 1:1 2:1"},
                                {"out to 1 0"},
                                {}}));
}

TEST_F(RoomsTest, MoveIntoOwnRoomRunsEveryStep) {
  EnetClient& mover = join();
  EnetClient& mate = join();
  ASSERT_EQ(create(mover), 1);
  ASSERT_EQ(enter(mate, 1), 1);
  mate.send(player_data(mate.number, 1, 1));
  drain({&mover, &mate});

  // Asking for the room it already holds is not skipped: the mover gets every record and the
  // level, and both hear the mover's record and then its leaving message.
  mover.send(room_change(mover.number, 1));
  EXPECT_EQ(heard({{&mover, &mate}}),
            (std::vector<Lines>{{"room change 1", "player before 0 room 1 ready 0",
                                 "player before 1 room 1 ready 1", "player data 0 room 1 ready 0",
                                 "level '' from 127", "out to 0 1"},
                                {"player data 0 room 1 ready 0", "out to 0 1"}}));
  // The move cleared the mate's readiness, so the mover's alone starts nothing.
  mover.send(player_data(mover.number, 1, 1));
  EXPECT_EQ(heard({{&mover, &mate}}), (std::vector<Lines>{{"player data 0 room 1 ready 1"},
                                                          {"player data 0 room 1 ready 1"}}));
}

TEST_F(RoomsTest, CreationTakesLowestFreeRoomAndResetsIt) {
  std::vector<EnetClient*> players;
  for (int i = 0; i < 5; ++i) players.push_back(&join());
  take_log();
  EXPECT_EQ(create(*players[0]), 1);
  // The log is keyed by the creating player's number, and creation runs through the same switch-in
  // steps a move does.
  EXPECT_EQ(take_log(), (Lines{"0: creating a new room", "  -> room 1",
                               "Player 0 switches into room 1.", "  -> submitting current level"}));
  EXPECT_EQ(create(*players[1]), 2);
  EXPECT_EQ(create(*players[2]), 3);
  EXPECT_EQ(create(*players[3]), 4);

  // Room 4 empties and keeps its level for whoever walks in.
  players[3]->send(level_file(players[3]->number, "old"));
  EXPECT_EQ(enter(*players[3], 0), 0);
  EXPECT_EQ(enter(*players[4], 4), 4);
  EXPECT_EQ(describe(next(*players[4])), "level 'old' from 127");
  EXPECT_EQ(enter(*players[4], 0), 0);

  // Player 0's own room counts as in use; creation wipes room 4's old level.
  drain({players[0]});
  // Rooms 2 and 3 still hold players 1 and 2, so room 4 is the lowest free one even though it
  // still holds 'old'.
  EXPECT_EQ(create(*players[0]), 4);
  // The first message after the room change is the room's level, now empty.
  EXPECT_EQ(describe(next(*players[0])), "level '' from 127");

  // Alone in room 2, player 1 gets the lowest free room, 1; room 2 keeps its level.
  players[1]->send(level_file(players[1]->number, "two"));
  // The sender's own copy of its level is drained so create() sees only the creation.
  drain({players[1]});
  // Room 1 became free when player 0 left it for room 4.
  EXPECT_EQ(create(*players[1]), 1);
  // players[4] sits in the lobby and has been sent room data for each move; that is cleared first.
  drain({players[4]});
  EXPECT_EQ(enter(*players[4], 2), 2);
  EXPECT_EQ(describe(next(*players[4])), "level 'two' from 127");
}

TEST_F(RoomsTest, CreationWithEveryRoomInUseDoesNothing) {
  for (int room = 1; room < NETWORK_ROOMS_MAX; ++room) ASSERT_EQ(create(join()), room);
  EnetClient& last = join();
  take_log();
  last.send(room_create(last.number));
  EXPECT_EQ(heard({{&last}}), std::vector<Lines>{{}});
  // Only the request line is logged; no room follows it.
  EXPECT_EQ(take_log(), Lines{"126: creating a new room"});
}

TEST_F(RoomsTest, LevelFileIsRelayedWholeAndStoredToItsFirstNul) {
  EnetClient& sender = join();
  EnetClient& mate = join();
  ASSERT_EQ(create(sender), 1);
  ASSERT_EQ(enter(mate, 1), 1);
  mate.send(player_data(mate.number, 1, 1));
  drain({&sender, &mate});
  take_log();

  // The second byte is 9 and a second zero-terminated run, "def", follows the first.
  const Bytes file{SKELNET_LEVEL_FILE, 9, 'a', 'b', 'c', 0, 'd', 'e', 'f', 0};
  sender.send(file);
  // Sender and mate each get the exact bytes sent, second byte and trailing run included.
  EXPECT_EQ(next(sender), file);
  EXPECT_EQ(next(mate), file);
  EXPECT_EQ(take_log(), Lines{"0: level file"});
  // The level cleared the mate's readiness: the sender's alone starts nothing.
  sender.send(player_data(sender.number, 1, 1));
  EXPECT_EQ(heard({{&sender}}), std::vector<Lines>{{"player data 0 room 1 ready 1"}});

  EnetClient& late = join();
  ASSERT_EQ(enter(late, 1), 1);
  // Two messages arrive between the room change and the level; they are skipped unchecked.
  next(late);
  next(late);
  // The stored copy has 127 in its second byte and ends at the first zero: 'a', 'b', 'c', 0, with
  // "def" gone.
  EXPECT_EQ(next(late), (Bytes{SKELNET_LEVEL_FILE, 127, 'a', 'b', 'c', 0}));
}

TEST_F(RoomsTest, RelaysStayInTheSendersRoom) {
  EnetClient& speaker = join();
  EnetClient& listener = join();
  EnetClient& elsewhere = join();
  ASSERT_EQ(create(speaker), 1);
  ASSERT_EQ(enter(listener, 1), 1);
  ASSERT_EQ(create(elsewhere), 2);
  drain({&speaker, &listener});
  drain({&elsewhere});

  // A chat, a game end and a single byte are each echoed to the speaker too, exactly as sent.
  for (const Bytes& message : {chat(0, "hello"), Bytes{SKELNET_GAME_END, 0, 7, 7}, Bytes{30}}) {
    speaker.send(message);
    EXPECT_EQ(next(speaker), message);
    EXPECT_EQ(next(listener), message);
  }
  // elsewhere, in room 2, receives none of the three.
  EXPECT_EQ(heard({{&elsewhere}}), std::vector<Lines>{{}});
}

TEST_F(RoomsTest, RequestsOutsideTheRulesAreIgnored) {
  EnetClient& lobby = join();
  EnetClient& other = join();
  drain({&lobby, &other});
  take_log();
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"room 127", room_change(0, 127)},         {"room 200", room_change(0, 200)},
      {"room 255", room_change(0, 255)},         {"another player's move", room_change(1, 0)},
      {"another player's room", room_create(1)}, {"player 255", room_create(255)},
  };
  // Each case is sent from player 0 and must reach neither player.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lobby.send(c.message);
    EXPECT_EQ(heard({{&lobby, &other}}), (std::vector<Lines>{{}, {}}));
  }
  // Both create requests are logged under the sending slot, 0, even the ones naming players 1 and
  // 255; the refused moves log nothing.
  EXPECT_EQ(take_log(), (Lines{"0: creating a new room", "0: creating a new room"}));
}

TEST_F(RoomsTest, PlayerInNoRoomReachesNobodyAndCanStillMove) {
  EnetClient& lobby = join();
  // connect plus handshake gives a number without the move into room 0 that join makes.
  EnetClient& roomless = connect();
  handshake(roomless);
  drain({&lobby});
  for (const Bytes& message :
       {chat(1, "anyone?"), level_file(1, "lost"), Bytes{SKELNET_GAME_END, 1}}) {
    roomless.send(message);
  }
  EXPECT_EQ(heard({{&lobby}}), std::vector<Lines>{{}});

  // A move from no room tells no old room; the lobby's level was never touched.
  roomless.send(room_change(roomless.number, 0));
  EXPECT_EQ(heard({{&roomless, &lobby}}),
            (std::vector<Lines>{{"room change 0", "player before 0 room 0 ready 0",
                                 "level '' from 127", "room data 0:2"},
                                {"player data 1 room 0 ready 0", "room data 0:2"}}));
}

// The server keeps silent until it has given a client its number.
TEST_F(RoomsTest, PeerWithoutNumberCannotMove) {
  EnetClient& lobby = join();
  EnetClient& unnumbered = connect();  // Slot 1, before its handshake.
  drain({&lobby});
  unnumbered.send(room_create(1));
  unnumbered.send(room_change(1, 0));
  EXPECT_EQ(heard({{&lobby}}), std::vector<Lines>{{}});
  // Nothing came before the number either.
  unnumbered.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  // The number assignment is the first thing the client gets, with slot 1 in its third byte.
  EXPECT_EQ(next(unnumbered), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 1}));
}

TEST_F(RoomsTest, LobbyCountsOnlyPlayersInRooms) {
  EnetClient& lobby = join();
  // Neither the unnumbered client nor the roomless one shows up in the room data.
  connect();             // No number.
  handshake(connect());  // Numbered, in no room.
  EnetClient& leaver = join();
  ASSERT_EQ(create(leaver), 1);
  drain({&lobby});
  leaver.disconnect();
  ASSERT_TRUE(wait_until([&] { return leaver.disconnected; }, "the disconnection"));
  // Room 1, now empty, is not listed; the lobby counts only itself.
  EXPECT_EQ(heard({{&lobby}}), std::vector<Lines>{{"room data 0:1"}});
}

}  // namespace
