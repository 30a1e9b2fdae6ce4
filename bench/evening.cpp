/*
 * Simulates an evening of ENet 1.3 players against the server. It has a pair that bounces chat
 * lines to measure round trips, a lobby that chats and loses a player every few seconds, and game
 * tables that gather in a room, play, and sometimes lose a player between games. seat_players()
 * fixes the seating once. Evening::step() polls the sockets, passes each player's inbox through
 * handle(), which records numbers, rooms and game starts, and then advances each table's phase.
 * run_evening() steps until everyone is seated, then measures for plan.seconds while sampling the
 * server's CPU time and resident memory, and reports percentiles of the pair's round trips.
 */
#include "bench/evening.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "client/enet_client.h"
#include "client/messages.h"
#include "net/protocol.h"
#include "testkit/proc_stats.h"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kNoRoom = 255;
// With 100 players, for example, the lobby gets 16 at first.
constexpr double kLobbyShare = 0.16;    // Of the players, chatting in the lobby.
constexpr double kPairInterval = 0.05;  // Seconds between the pair's lines.
constexpr double kLeaveChance = 0.3;    // That a table loses a player between two games.
constexpr double kLevelChance = 0.3;    // That a table's game starts with a new level.
constexpr double kLobbyLeaveEvery = 3;  // Seconds between two departures from the lobby.
constexpr auto kGoodbyeBound = std::chrono::seconds(2);

struct Player {
  std::unique_ptr<EnetClient> client;   // Null while the old connection says goodbye.
  std::unique_ptr<EnetClient> leaving;  // The old connection.
  Clock::time_point left_at{};
  int number = -1;
  int room = -1;
  bool asked = false;    // The request of its table's phase went out.
  bool started = false;  // Saw the start of its table's current game.
  Clock::time_point game_start{};
  Clock::time_point next_action{};
  Clock::time_point next_chat{};
};

struct Table {
  enum Kind { kLobby, kGame, kPair };
  enum Phase { kGathering, kReadying, kPlaying, kBetween };
  Kind kind = kGame;
  std::vector<int> seats;  // Players; the first creates the room.
  int room = -1;
  Phase phase = kGathering;
  Clock::time_point phase_end{};
};

// Trace for 20 players: the pair gets 0 and 1, and the lobby gets 3 players (2 to 4). Game tables
// then take sizes 2, 3, 4, 5 while at least two players remain: 5–6, 7–9, 10–13, 14–18. The one
// player left, 19, joins the lobby. Every game table therefore has at least two seats, and the
// last one may be short of its size.
std::vector<Table> seat_players(int players) {
  std::vector<Table> tables;
  tables.push_back({Table::kPair, {0, 1}});
  const int lobby = std::max(1, static_cast<int>(players * kLobbyShare));
  int next = 2;
  Table gathered{Table::kLobby, {}};
  for (int i = 0; i < lobby && next < players; ++i) gathered.seats.push_back(next++);
  for (int size = 2; players - next >= 2; size = size == 8 ? 2 : size + 1) {
    Table table{Table::kGame, {}};
    for (int i = 0; i < size && next < players; ++i) table.seats.push_back(next++);
    tables.push_back(table);
  }
  while (next < players) gathered.seats.push_back(next++);
  tables.push_back(gathered);
  return tables;
}

class Evening {
 public:
  Evening(const ENetAddress& address, const EveningPlan& plan)
      : address(address),
        plan(plan),
        random(plan.seed),
        players(plan.players),
        tables(seat_players(plan.players)) {
    // Each player starts connecting at construction; the message handshake happens in later steps.
    for (Player& player : players) player.client = std::make_unique<EnetClient>(address);
    level.reserve(12 * 1024);
    // The level grows to just over 11 KiB of terrain lines. It is sent whenever a table's game
    // starts with a new level.
    for (int row = 0; level.size() < 11 * 1024; ++row)
      level += "#TERRAIN " + std::to_string(row % 97) + " " + std::to_string(row * 7 % 640) +
               " 0 mattock/earth_a\n";
  }

  // One round: the sockets, every message, every table's next step.
  void step() {
    wait_for_sockets();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < players.size(); ++i) take_messages(static_cast<int>(i), now);
    for (Table& table : tables) advance(table, now);
  }

  bool everyone_seated() const {
    return std::all_of(tables.begin(), tables.end(), [&](const Table& table) {
      // The lobby counts as seated when every member is connected in room 0. Any other table
      // counts once it has left gathering.
      return table.kind == Table::kLobby ? all_in(table, 0) : table.phase != Table::kGathering;
    });
  }

  void start_measuring() {
    measuring = true;
    received = 0;
    games = 0;
    comebacks = 0;
  }

  std::vector<double> round_trips;  // Milliseconds.
  std::uint64_t received = 0;
  int games = 0;
  int comebacks = 0;

 private:
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  }
  Clock::time_point after(Clock::time_point now, double low, double high) {
    return now + std::chrono::duration_cast<Clock::duration>(Seconds(uniform(low, high)));
  }
  bool seated(int p, int room) const {
    return players[p].client && players[p].client->connected && players[p].room == room;
  }
  bool all_in(const Table& table, int room) const {
    return std::all_of(table.seats.begin(), table.seats.end(),
                       [&](int p) { return seated(p, room); });
  }
  void send(int p, const Bytes& message) {
    if (players[p].client) players[p].client->send(message);
  }

  void wait_for_sockets() {
    std::vector<pollfd> waits;
    for (const Player& player : players)
      if (player.client) waits.push_back({player.client->socket_handle(), POLLIN, 0});
    // Waits at most 1 ms, then services every client whether it is ready or not. Leaving
    // connections are not polled, but they are serviced so their goodbye can finish.
    poll(waits.data(), waits.size(), 1);
    for (Player& player : players) {
      if (player.client) player.client->service();
      if (player.leaving) player.leaving->service();
    }
  }

  void take_messages(int p, Clock::time_point now) {
    Player& player = players[p];
    // The player comes back when the goodbye has completed, or after kGoodbyeBound regardless. The
    // fresh client gets a new number through SKELNET_ASSIGN_NUMBER.
    if (player.leaving && (player.leaving->disconnected || now - player.left_at > kGoodbyeBound)) {
      // The slot is free again: the same player comes back.
      player.leaving.reset();
      player.client = std::make_unique<EnetClient>(address);
      ++comebacks;
    }
    if (!player.client) return;
    auto& inbox = player.client->inbox;
    // `received` counts every message taken, including those that handle() ignores.
    for (; !inbox.empty(); inbox.pop_front()) {
      handle(p, inbox.front(), now);
      ++received;
    }
  }

  void handle(int p, const Bytes& message, Clock::time_point now) {
    Player& player = players[p];
    // Each case reads byte 2, so shorter messages are dropped.
    if (message.size() < 3) return;
    switch (message[0]) {
      case SKELNET_WELCOME_DATA:
        send(p, welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
        break;
      case SKELNET_ASSIGN_NUMBER: {
        // The assigned number comes from byte 2. The reply names the player before it joins any
        // room.
        player.number = message[2];
        char name[16];
        std::snprintf(name, sizeof name, "evening%03d", p);
        send(p, player_data(player.number, kNoRoom, 0, name));
        break;
      }
      case SKELNET_ROOM_CHANGE:
        // The signed cast turns byte values above 127 negative; 255, for example, becomes -1, the
        // same value as "no room yet".
        player.room = static_cast<std::int8_t>(message[2]);
        break;
      case SKELNET_GAME_START:
        // `started` releases get_ready(). The first action comes 0.5 to 2.5 seconds after the
        // start.
        player.started = true;
        player.game_start = now;
        player.next_action = after(now, 0.5, 2.5);
        break;
      case SKELNET_CHAT_MESSAGE:
        // Only players 0 and 1, the pair, check chat lines for round trips.
        if (p < 2) pair_heard(p, message, now);
        break;
    }
  }

  // The lobby has no phases. Every other table first gathers. The pair then stays in bounce(),
  // while game tables go through readying, playing and between, and return to gathering once
  // phase_end has passed.
  void advance(Table& table, Clock::time_point now) {
    if (table.kind == Table::kLobby) return lobby(table, now);
    if (table.phase == Table::kGathering) return gather(table);
    if (table.kind == Table::kPair) return bounce(now);
    if (table.phase == Table::kReadying) return get_ready(table, now);
    if (table.phase == Table::kPlaying) return play(table, now);
    if (now >= table.phase_end) table.phase = Table::kGathering;
  }

  void lobby(Table& table, Clock::time_point now) {
    for (int p : table.seats) chat_now_and_then(p, 0, 5, 15, now);
    if (table.seats.empty() || now < next_lobby_leave) return;
    next_lobby_leave = after(now, kLobbyLeaveEvery, kLobbyLeaveEvery);
    // A random lobby member is picked. If that player is not seated, for example while still
    // coming back, nobody leaves this time, and the next try still waits kLobbyLeaveEvery.
    const int p = table.seats[random() % table.seats.size()];
    if (seated(p, 0)) leave(p, now);
  }

  // The first player makes the room, the others follow; a player who came back joins again.
  void gather(Table& table) {
    const int first = table.seats.front();
    if (table.room < 0) {
      // `asked` keeps room_create from being sent again on each step while the reply is pending.
      if (seated(first, 0) && !players[first].asked) {
        send(first, room_create(players[first].number));
        players[first].asked = true;
      }
      // Room 0 is the lobby and negative means none, so only a positive room counts. The table
      // keeps that room from then on, and players who come back are sent to it again.
      if (players[first].room > 0) table.room = players[first].room;
      return;
    }
    for (int p : table.seats) {
      // Only players waiting in the lobby get the request, and `asked` stops repeats.
      if (!seated(p, 0) || players[p].asked) continue;
      send(p, room_change(players[p].number, table.room));
      players[p].asked = true;
    }
    // A player who left and is not back yet holds the whole table in gathering.
    if (!all_in(table, table.room)) return;
    // Cleared so that the next gathering sends its requests afresh.
    for (int p : table.seats) players[p].asked = false;
    table.phase = Table::kReadying;
    if (table.kind == Table::kGame && uniform(0, 1) < kLevelChance)
      send(first, level_file(players[first].number, level));
    // The pair gets no game setup. Its phase is now readying, but advance() sends it to bounce()
    // as soon as it leaves gathering.
    if (table.kind == Table::kPair) return;
    for (int p : table.seats) {
      // Cleared before the request so that a start seen in the previous game does not count.
      players[p].started = false;
      send(p, player_data(players[p].number, table.room, 1, "evening"));
    }
  }

  void get_ready(Table& table, Clock::time_point now) {
    if (!std::all_of(table.seats.begin(), table.seats.end(),
                     [&](int p) { return players[p].started; }))
      return;
    table.phase = Table::kPlaying;
    // The game lasts a uniform time between plan.game_min and plan.game_max seconds.
    table.phase_end = after(now, plan.game_min, plan.game_max);
    ++games;
  }

  void play(Table& table, Clock::time_point now) {
    for (int p : table.seats) {
      Player& player = players[p];
      chat_now_and_then(p, table.room, 10, 30, now);
      if (now < player.next_action) continue;
      player.next_action = after(now, 0.5, 2.5);
      // The update the action belongs to, on the game's clock of 15 updates a second.
      const auto update = static_cast<std::uint32_t>(
          Seconds(now - player.game_start).count() * NETWORK_UPDATES_PER_SECOND + 2);
      send(p, replay_data(player.number, static_cast<int>(random() % 20), update, p));
    }
    if (now < table.phase_end) return;
    // Only the table's first player ends the game.
    send(table.seats.front(), game_end(players[table.seats.front()].number));
    table.phase = Table::kBetween;
    table.phase_end = after(now, 1, 3);
    if (uniform(0, 1) < kLeaveChance) {
      // Anyone but the one who makes the room: a room keeps its number while someone stays.
      const int p = table.seats[1 + random() % (table.seats.size() - 1)];
      leave(p, now);
    }
  }

  void chat_now_and_then(int p, int room, double low, double high, Clock::time_point now) {
    Player& player = players[p];
    if (!seated(p, room)) return;
    // The first chat comes at a random time in [0, high), so players do not all chat at the same
    // moment.
    if (player.next_chat == Clock::time_point{}) player.next_chat = after(now, 0, high);
    if (now < player.next_chat) return;
    player.next_chat = after(now, low, high);
    send(p, chat(player.number, "anyone for a game of four on the new level? gl hf"));
  }

  void leave(int p, Clock::time_point now) {
    Player& player = players[p];
    // `client` is non-null here because both callers check seated() first, and seated() requires a
    // client.
    player.client->disconnect();
    player.leaving = std::move(player.client);
    player.left_at = now;
    player.number = -1;
    player.room = -1;
    player.asked = false;
    player.started = false;
  }

  // The pair: player 0 says a line, and the next once both have it and the interval is over.
  void bounce(Clock::time_point now) {
    // A non-zero `line_sent` means a line is in flight; no new line goes out until pair_heard()
    // clears it.
    if (line_sent != Clock::time_point{} || now < next_line) return;
    line_sent = now;
    heard = 0;
    send(0, chat(players[0].number, "rtt " + std::to_string(++line)));
  }

  void pair_heard(int p, const Bytes& message, Clock::time_point now) {
    // Any text other than the current line, such as an older one, is ignored.
    if (decode(message).text != "rtt " + std::to_string(line)) return;
    // Bit 0 is player 0 and bit 1 is player 1, so 3 means both have the line, the sender's own
    // copy included.
    heard |= 1 << p;
    if (heard != 3) return;
    if (measuring)
      round_trips.push_back(std::chrono::duration<double, std::milli>(now - line_sent).count());
    // The interval counts from the send, not from the reply. A round trip longer than 50 ms makes
    // the next line due at once.
    next_line = after(line_sent, kPairInterval, kPairInterval);
    line_sent = {};
  }

  const ENetAddress address;
  const EveningPlan plan;
  std::mt19937 random;
  std::vector<Player> players;
  std::vector<Table> tables;
  std::string level;
  bool measuring = false;
  Clock::time_point next_lobby_leave{};
  int line = 0;
  int heard = 0;  // Bit p: pair player p has the line.
  Clock::time_point line_sent{};
  Clock::time_point next_line{};
};

double unsorted_percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

}  // namespace

bool run_evening(const ENetAddress& address, pid_t server, const EveningPlan& plan,
                 Clock::time_point deadline, EveningFigures* out, std::string* error) {
  Evening evening(address, plan);
  // Seating uses the same deadline as the whole run, so a slow start leaves less time for
  // measuring.
  while (!evening.everyone_seated()) {
    if (Clock::now() > deadline) {
      *error = "the players did not all find their rooms";
      return false;
    }
    evening.step();
  }
  // Counters reset here, so the figures cover only the measured part.
  evening.start_measuring();
  const double cpu_before = cpu_seconds_of(server);
  // The peak starts with a reading taken before measuring and is then sampled about every 100 ms.
  long rss_peak = resident_kib_of(server);
  const auto begun = Clock::now();
  const auto end = begun + std::chrono::duration_cast<Clock::duration>(Seconds(plan.seconds));
  auto next_sample = begun;
  for (auto now = begun; now < end; now = Clock::now()) {
    if (now > deadline) {
      *error = "the evening ran past its time bound";
      return false;
    }
    evening.step();
    if (now >= next_sample) {
      rss_peak = std::max(rss_peak, resident_kib_of(server));
      next_sample = now + std::chrono::milliseconds(100);
    }
  }
  const double seconds = Seconds(Clock::now() - begun).count();
  // Server CPU seconds divided by wall seconds; 1.5 CPU seconds over 10 seconds gives 0.15.
  out->cpu_share = (cpu_seconds_of(server) - cpu_before) / seconds;
  out->rss_kib = rss_peak;
  out->p50_ms = unsorted_percentile(evening.round_trips, 0.5);
  out->p99_ms = unsorted_percentile(evening.round_trips, 0.99);
  out->max_ms = unsorted_percentile(evening.round_trips, 1);
  out->games = evening.games;
  out->comebacks = evening.comebacks;
  out->messages_per_second = static_cast<double>(evening.received) / seconds;
  // The run fails when no round trip was measured, even though the other figures have been filled
  // in.
  if (evening.round_trips.empty()) *error = "the pair's lines did not come through";
  return !evening.round_trips.empty();
}
