// The limits on what one client may cost the others, each at its edge, seen by real clients of
// an in-process server: the longest message, the replay list, slow readers and floods.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/loopback.h"

namespace {

using Lines = std::vector<std::string>;

bool logged(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool any_line_starts(const Lines& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// A chat line of exactly `length` bytes from `number`.
Bytes chat_of_length(int number, std::size_t length) {
  Bytes message = chat(number, std::string(length, 'x'));
  message.resize(length, 'x');
  return message;
}

bool has_message_of_length(const EnetClient& client, std::size_t length) {
  return std::any_of(client.inbox.begin(), client.inbox.end(),
                     [&](const Bytes& message) { return message.size() == length; });
}

class LimitsTest : public Loopback {
 protected:
  // Clients in `stalled` are never serviced: readers that have stopped reading.
  void pump() override {
    serve();
    for (auto& client : clients)
      if (stalled.count(client.get()) == 0) client->service();
  }

  // One pump per tick, `count` ticks.
  void pass_ticks(int count) {
    for (int i = 0; i < count; ++i) {
      ++ticks;
      pump();
    }
  }

  // A fresh server on the same port, for the next case of a table.
  void restart() {
    clients.clear();
    stalled.clear();
    server.reset();
    server = std::make_unique<NetServer>(true, port, NETWORK_UPDATES_PER_SECOND, &ticks, log);
    ASSERT_TRUE(server->is_open());
    take_log();
  }

  std::set<EnetClient*> stalled;
};

TEST_F(LimitsTest, MessageAtTheLimitPassesAndOneByteMoreIsDroppedWithItsSender) {
  EnetClient& sender = join();
  EnetClient& other = join();
  take_log();

  sender.send(chat_of_length(sender.number, NETWORK_MESSAGE_MAX));
  ASSERT_TRUE(wait_until([&] { return has_message_of_length(other, NETWORK_MESSAGE_MAX); },
                         "the longest message relayed"));

  sender.send(chat_of_length(sender.number, NETWORK_MESSAGE_MAX + 1));
  const Bytes clear = {SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(sender.number)};
  ASSERT_TRUE(wait_until(
      [&] { return std::find(other.inbox.begin(), other.inbox.end(), clear) != other.inbox.end(); },
      "the sender's departure"));
  EXPECT_TRUE(sender.disconnected);
  EXPECT_FALSE(has_message_of_length(other, NETWORK_MESSAGE_MAX + 1));
  const Lines lines = take_log();
  EXPECT_TRUE(logged(lines, std::to_string(sender.number) + ": message of " +
                                std::to_string(NETWORK_MESSAGE_MAX + 1) +
                                " bytes dropped, disconnecting"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(server->stats().cut_off_oversized, 1u);
  // The other player is served as before.
  EXPECT_EQ(sync({&other}).size(), 1u);
}

TEST_F(LimitsTest, ReplayListStopsAtItsBoundAndEmptiesAtGameStart) {
  EnetClient& player = *room_of(1).front();
  const auto p = player.number;
  const std::size_t sent = NETWORK_REPLAYS_MAX + 3;
  for (std::size_t i = 0; i < sent; ++i) {
    // Ten actions a tick keep the sender inside its message budget, and a player reading them
    // as they come keeps its backlog short.
    if (i % 10 == 0) pass_ticks(1);
    const Bytes action = replay_data(p, 1, static_cast<std::uint32_t>(i), 7);
    server->handle_event(
        ENET_EVENT_TYPE_RECEIVE, p,
        enet_packet_create(action.data(), action.size(), ENET_PACKET_FLAG_RELIABLE));
  }
  EXPECT_EQ(server->replays_kept(1), NETWORK_REPLAYS_MAX);
  // Past the bound actions are still relayed: the last one arrives.
  const Bytes last = replay_data(p, 1, static_cast<std::uint32_t>(sent - 1), 7);
  ASSERT_TRUE(wait_until([&] { return !player.inbox.empty() && player.inbox.back() == last; },
                         "the last action relayed"));
  EXPECT_EQ(player.inbox.size(), sent);

  player.send(player_data(p, 1, 1));
  ASSERT_TRUE(
      wait_until([&] { return logged(take_log(), "Starting game in room 1"); }, "the game start"));
  EXPECT_EQ(server->replays_kept(1), 0u);
}

// A reader that has stopped reading, in a room where one player sends 8 KiB lines: once its
// backlog is above the hard limit, or above the soft one for long enough, it is disconnected,
// and the other player gets every line, in order, then the slow one's departure.
struct SlowCase {
  const char* name;
  int lines;        // 8 KiB lines sent.
  int ticks_after;  // Ticks passed once they are out.
  const char* log_end;
};

const SlowCase kSlowCases[] = {
    {"above the hard limit", 160, 1, " bytes queued, disconnecting"},
    {"above the soft limit for long", 40,
     static_cast<int>(NETWORK_SLOW_SOFT_SECONDS* NETWORK_UPDATES_PER_SECOND) + 2,
     " bytes queued for too long, disconnecting"},
};

TEST_F(LimitsTest, SlowReaderIsDisconnectedWhileTheRoomKeepsItsMessages) {
  for (const SlowCase& c : kSlowCases) {
    SCOPED_TRACE(c.name);
    restart();
    std::vector<EnetClient*> room = room_of(3);
    EnetClient& sender = *room[0];
    EnetClient& slow = *room[1];
    EnetClient& other = *room[2];
    stalled.insert(&slow);

    std::vector<Bytes> lines;
    for (int i = 0; i < c.lines; ++i) {
      lines.push_back(chat_of_length(sender.number, 8 * 1024));
      lines.back()[2] = static_cast<std::uint8_t>(i);
      sender.send(lines.back());
      pass_ticks(1);
    }
    ASSERT_TRUE(wait_until([&] { return other.inbox.size() >= lines.size(); }, "every line"));
    pass_ticks(c.ticks_after);
    const Bytes clear = {SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(slow.number)};
    stalled.clear();  // The slow reader takes its disconnection.
    ASSERT_TRUE(wait_until(
        [&] {
          return std::find(other.inbox.begin(), other.inbox.end(), clear) != other.inbox.end();
        },
        "the slow reader's departure"));
    EXPECT_TRUE(slow.disconnected);
    EXPECT_FALSE(sender.disconnected);
    const std::vector<Bytes> got(other.inbox.begin(), other.inbox.begin() + lines.size());
    EXPECT_EQ(got, lines);
    const Lines log_lines = take_log();
    const std::string start = std::to_string(slow.number) + ": cannot keep up, ";
    EXPECT_TRUE(std::any_of(log_lines.begin(), log_lines.end(), [&](const std::string& line) {
      return line.rfind(start, 0) == 0 && line.size() > std::string(c.log_end).size() &&
             line.compare(line.size() - std::string(c.log_end).size(), std::string::npos,
                          c.log_end) == 0;
    })) << ::testing::PrintToString(log_lines);
    EXPECT_EQ(server->stats().cut_off_slow, 1u);
    EXPECT_EQ(server->stats().cut_off_flooding, 0u);
  }
}

TEST_F(LimitsTest, ReaderJustBelowTheSoftLimitStays) {
  std::vector<EnetClient*> room = room_of(2);
  EnetClient& sender = *room[0];
  EnetClient& slow = *room[1];
  stalled.insert(&slow);
  // 16 lines of 8 KiB: half the soft limit, held for twice its time.
  for (int i = 0; i < 16; ++i) {
    sender.send(chat_of_length(sender.number, 8 * 1024));
    pass_ticks(1);
  }
  pass_ticks(static_cast<int>(2 * NETWORK_SLOW_SOFT_SECONDS * NETWORK_UPDATES_PER_SECOND));
  stalled.clear();
  ASSERT_TRUE(wait_until([&] { return slow.inbox.size() == 16; }, "the backlog delivered"));
  EXPECT_FALSE(slow.disconnected);
  EXPECT_FALSE(any_line_starts(take_log(), std::to_string(slow.number) + ": cannot keep up"));
}

// A flooder and an honest player in one room. The honest one sends at the game's rates for the
// whole run: a replay action every update, a chat line and a record every second. Each flood is
// cut off; the honest player never is.
struct FloodCase {
  const char* name;
  int per_tick;  // Messages the flooder sends each tick.
  int pumps;     // Passes per tick, enough for the flood to reach the server.
  Bytes (*message)(int number, int i);
  const char* log_line;
};

const FloodCase kFloodCases[] = {
    {"chat lines", 40, 1, [](int number, int) { return chat(number, "flood"); },
     ": sends messages too fast, disconnecting"},
    {"room moves", 30, 1, [](int number, int) { return room_change(number, 1); },
     ": sends messages too fast, disconnecting"},
    {"replay actions", 30, 1,
     [](int number, int i) { return replay_data(number, 1, static_cast<std::uint32_t>(i), 0); },
     ": sends messages too fast, disconnecting"},
    {"levels", 2, 10,
     [](int number, int) { return level_file(number, std::string(120 * 1024, 'L')); },
     ": floods its room, disconnecting"},
};

TEST_F(LimitsTest, FlooderIsCutOffWhileAnHonestPlayerIsNot) {
  for (const FloodCase& c : kFloodCases) {
    SCOPED_TRACE(c.name);
    restart();
    std::vector<EnetClient*> room = room_of(2);
    EnetClient& flooder = *room[0];
    EnetClient& honest = *room[1];
    const std::string cut = std::to_string(flooder.number) + c.log_line;
    bool flooder_cut = false;
    Lines all_lines;
    // Ten seconds of the game's clock.
    for (int tick = 0; tick < 150; ++tick) {
      if (!flooder.disconnected)
        for (int i = 0; i < c.per_tick; ++i) flooder.send(c.message(flooder.number, tick));
      honest.send(replay_data(honest.number, 2, static_cast<std::uint32_t>(tick), 0));
      if (tick % 15 == 0) {
        honest.send(chat(honest.number, "hello"));
        honest.send(player_data(honest.number, 1, 0, "honest " + std::to_string(tick)));
      }
      pass_ticks(1);
      for (int i = 1; i < c.pumps; ++i) pump();
      const Lines lines = take_log();
      all_lines.insert(all_lines.end(), lines.begin(), lines.end());
      flooder_cut = flooder_cut || logged(lines, cut);
    }
    EXPECT_TRUE(flooder_cut) << ::testing::PrintToString(all_lines);
    EXPECT_EQ(server->stats().cut_off_flooding, 1u);
    EXPECT_FALSE(any_line_starts(all_lines, std::to_string(honest.number) + ": s"));
    EXPECT_FALSE(any_line_starts(all_lines, std::to_string(honest.number) + ": f"));
    EXPECT_FALSE(honest.disconnected);
    EXPECT_EQ(sync({&honest}).size(), 1u);
  }
}

// Chat lines from `number` among `messages`.
int chats_from(const std::vector<Bytes>& messages, int number) {
  return static_cast<int>(
      std::count_if(messages.begin(), messages.end(), [&](const Bytes& message) {
        return message.size() > 2 && message[0] == SKELNET_CHAT_MESSAGE && message[1] == number;
      }));
}

// A flooder in the lobby gets its start and what it earns through, not a burst. Cut off, it comes
// back from the same address with a new host: its new connection starts from the budgets it had
// spent, goes unanswered while they cannot pay for a single message, and is cut off again soon. A
// player at another address, connected long enough to have earned its budgets, sends a burst of
// its own unharmed.
TEST_F(LimitsTest, FlooderThatComesBackKeepsItsSpentBudgets) {
  EnetClient& listener = join();
  take_log();
  // Sends 40 chat lines a tick until cut off; returns how many `listener` got.
  auto flood = [&](EnetClient& flooder) {
    const int number = flooder.number;
    for (int tick = 0; tick < 150 && !flooder.disconnected; ++tick) {
      for (int i = 0; i < 40; ++i) flooder.send(chat(number, "flood"));
      pass_ticks(1);
    }
    EXPECT_TRUE(flooder.disconnected);
    return chats_from(sync({&listener}).front(), number);
  };
  const int burst =
      static_cast<int>(NETWORK_FLOOD_MESSAGES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS);
  const int first = flood(join(loopback_host(2)));
  EXPECT_GE(first, static_cast<int>(NETWORK_FLOOD_START_MESSAGES) - 3);
  EXPECT_LT(first, burst / 2);
  // Its departure has been handled: ENet reports it once the flooder has answered its kick.
  ASSERT_TRUE(wait_until([&] { return log.str().find(": disconnect\n") != std::string::npos; },
                         "the flooder's departure"));
  take_log();
  // At once, within the tick, its budgets cannot pay for a welcome: its connection request goes
  // unanswered, through ENet's first resend too, and the lobby hears nothing of it.
  clients.push_back(std::make_unique<EnetClient>(port, 2, loopback_host(2)));
  EnetClient& back = *clients.back();
  const auto watch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < watch_end) pump();
  EXPECT_FALSE(back.connected);
  EXPECT_EQ(take_log(), Lines{});
  EXPECT_EQ(sync({&listener}).front(), std::vector<Bytes>{});
  // The join itself needs a few messages and some hundred deliveries: two ticks' refill, and then
  // the request sent again gets in. The connection gets the refill of the ticks it floods for,
  // some hundred lines.
  pass_ticks(2);
  ASSERT_TRUE(wait_until([&] { return back.connected && !back.inbox.empty(); }, "the welcome"));
  back.inbox.clear();
  handshake(back);
  ASSERT_TRUE(::enter_lobby(back, "back", steps()));
  EXPECT_LT(flood(back), burst / 4);

  EnetClient& elsewhere = join(loopback_host(3));
  pass_ticks(static_cast<int>(NETWORK_FLOOD_BURST_SECONDS * NETWORK_UPDATES_PER_SECOND));
  for (int i = 0; i < burst / 2; ++i) elsewhere.send(chat(elsewhere.number, "burst"));
  pass_ticks(1);
  EXPECT_EQ(chats_from(sync({&listener}).front(), elsewhere.number), burst / 2);
  EXPECT_FALSE(elsewhere.disconnected);
}

}  // namespace
