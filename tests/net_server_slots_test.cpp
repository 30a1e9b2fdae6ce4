// A full server: every one of the 127 peer slots taken, a connection beyond them, and a slot that
// is freed and taken again by a newcomer who must find nothing of the previous owner.

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;

// Long enough for ENet to send a connection request again (its first resend comes after half a
// second), so that a slot the server merely had not got round to would show.
constexpr auto kRefusalWatch = std::chrono::milliseconds(1200);

class SlotsTest : public Loopback {
 protected:
  // Connects and numbers a client in every slot, all at once; by_number maps a player number to
  // its client.
  void fill() {
    for (int i = 0; i < NETWORK_PLAYERS_MAX; ++i)
      clients.push_back(std::make_unique<EnetClient>(port));
    ASSERT_TRUE(wait_until(
        [&] {
          return std::all_of(clients.begin(), clients.end(),
                             [](const auto& c) { return c->connected && !c->inbox.empty(); });
        },
        "every connection and welcome"));
    for (auto& client : clients) {
      client->inbox.clear();
      client->send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
    }
    by_number.assign(NETWORK_PLAYERS_MAX, nullptr);
    for (auto& client : clients) {
      const Bytes assign = next_with_code(*client, SKELNET_ASSIGN_NUMBER);
      ASSERT_EQ(assign.size(), 3u);
      ASSERT_LT(assign[2], NETWORK_PLAYERS_MAX);
      ASSERT_EQ(by_number[assign[2]], nullptr) << "number " << int{assign[2]} << " given twice";
      client->number = assign[2];
      by_number[assign[2]] = client.get();
    }
  }

  // A numbered client's first record brings it into the lobby. Its inbox is emptied.
  void enter_lobby(EnetClient& client) {
    EXPECT_TRUE(::enter_lobby(client, "player", steps())) << "lobby entry";
  }

  // Sends a move request and waits until the mover is told its room.
  int move(EnetClient& client, const Bytes& request) {
    client.send(request);
    for (Bytes change = next(client); !change.empty(); change = next(client))
      if (change[0] == SKELNET_ROOM_CHANGE && change.size() == 3) return change[2];
    return -1;
  }

  std::vector<EnetClient*> by_number;
};

TEST_F(SlotsTest, ConnectionBeyondTheLastSlotGetsNoneWhileOthersAreServed) {
  fill();
  if (HasFatalFailure()) return;
  EnetClient& first = *by_number[0];
  EnetClient& last = *by_number[NETWORK_PLAYERS_MAX - 1];
  enter_lobby(first);
  enter_lobby(last);
  drain({&first, &last});
  take_log();

  clients.push_back(std::make_unique<EnetClient>(port));
  const EnetClient& extra = *clients.back();
  const auto end = std::chrono::steady_clock::now() + kRefusalWatch;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The clock runs, so that a line a round stays within the sender's budget.
    ++ticks;
    const auto before = sync({&first, &last});
    ASSERT_TRUE(before[0].empty() && before[1].empty()) << "round " << rounds;
    ++rounds;
  }
  EXPECT_GT(rounds, 1);
  EXPECT_FALSE(extra.connected);
  EXPECT_TRUE(extra.inbox.empty());
  EXPECT_EQ(take_log(), Lines{});
  // ENet resent the request meanwhile: one attempt.
  EXPECT_EQ(server->stats().refused_full, 1u);
  EXPECT_EQ(server->stats().connections_accepted, static_cast<std::uint64_t>(NETWORK_PLAYERS_MAX));
}

struct FreeCase {
  const char* name;
  bool graceful;  // Disconnects properly; otherwise drops dead and the server times it out.
};

void PrintTo(const FreeCase& c, std::ostream* out) { *out << c.name; }

const FreeCase kFreeCases[] = {{"Disconnection", true}, {"DeadClient", false}};

class SlotReuseTest : public SlotsTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(SlotReuseTest, NewcomerTakesTheFreedSlotWithNothingLeftOver) {
  fill();
  if (HasFatalFailure()) return;
  constexpr int kOld = 64;
  EnetClient& lobby = *by_number[0];
  EnetClient& mate = *by_number[NETWORK_PLAYERS_MAX - 1];
  EnetClient* old_owner = by_number[kOld];
  for (EnetClient* client : {&lobby, old_owner, &mate}) enter_lobby(*client);
  ASSERT_EQ(move(*old_owner, room_create(kOld)), 1);
  ASSERT_EQ(move(mate, room_change(mate.number, 1)), 1);
  drain({old_owner, &mate});
  // Named, ready and with status and option set: leftovers of any of it would show. The mate
  // stays unready, so no game starts.
  old_owner->send(player_data(kOld, 1, 1, "Leftover", 5, 9));
  ASSERT_EQ(describe(sync({&mate})[0]), Lines{"player data 64 room 1 ready 1"});
  drain({&lobby});

  if (GetParam().graceful) {
    old_owner->disconnect();
  } else {
    // Its host goes without a word, as a crashed client's does.
    clients.erase(std::find_if(clients.begin(), clients.end(),
                               [&](const auto& c) { return c.get() == old_owner; }));
  }
  // Addressed to the old owner while its slot is still held.
  mate.send(chat(mate.number, "for the old owner"));
  const Bytes clear = {SKELNET_PLAYER_CLEAR, kOld};
  ASSERT_TRUE(wait_until(
      [&] { return std::find(mate.inbox.begin(), mate.inbox.end(), clear) != mate.inbox.end(); },
      "the old room to be told"));
  EXPECT_EQ(describe(sync({&lobby})[0]), Lines{"room data 0:1 1:1"});
  drain({&mate});
  take_log();

  clients.push_back(std::make_unique<EnetClient>(port));
  EnetClient& newcomer = *clients.back();
  EXPECT_EQ(next(newcomer), server_welcome());
  handshake(newcomer);
  EXPECT_EQ(newcomer.number, kOld);
  EXPECT_EQ(take_log(), (Lines{"64: connect", "64: welcome data"}));

  // Entering the mate's room shows the newcomer's record to the mate: an empty one.
  newcomer.send(room_change(kOld, 1));
  // The newcomer speaks, so its echo follows its move.
  const auto heard = sync({&newcomer, &mate});
  ASSERT_EQ(heard[1].size(), 1u);
  EXPECT_EQ(heard[1][0], player_data(kOld, 1, 0, "", 0, 0));
  EXPECT_EQ(describe(heard[0]),
            (Lines{"room change 1", "player before 126 room 1 ready 0", "level '' from 127"}));
  EXPECT_EQ(describe(sync({&lobby})[0]), Lines{"room data 0:1 1:2"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotReuseTest, ::testing::ValuesIn(kFreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
