#include "soak/world.h"

#include <algorithm>
#include <set>

#include "client/enet_client.h"
#include "client/legacy_client.h"
#include "net/protocol.h"
#include "server/limits.h"

namespace {

// Rooms 1 to 126 can all be taken, and then a creation is never answered.
constexpr std::size_t kMostRoomsInUse = 110;

// Level files stay below 2 KB, chat lines and game-end notices short.
std::size_t text_length(std::uint8_t code, std::mt19937& random) {
  const int most = code == SKELNET_LEVEL_FILE ? 1900 : code == SKELNET_CHAT_MESSAGE ? 60 : 20;
  return static_cast<std::size_t>(std::uniform_int_distribution<int>(0, most)(random));
}

}  // namespace

int World::below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

void World::act() {
  Actor& actor = actors[static_cast<std::size_t>(below(static_cast<int>(actors.size())))];
  if (actor.stage == Stage::kIdle && may_connect()) connect(actor);
  if (actor.stage == Stage::kSettled) act_in_room(actor);
}

bool World::may_connect() {
  // Three quarters of the server's rate, and a place less in the burst.
  constexpr double kPerSecond = NETWORK_NEWCOMERS_PER_SECOND * 3.0 / 4.0;
  const Clock::time_point now = Clock::now();
  const double earned = std::chrono::duration<double>(now - credit_earned).count() * kPerSecond;
  credit_earned = now;
  connect_credit = std::min<double>(NETWORK_NEWCOMERS_BURST - 1, connect_credit + earned);
  if (connect_credit < 1) return false;
  connect_credit -= 1;
  return true;
}

void World::connect(Actor& actor) {
  if (actor.speaks_1_2) {
    // A session of its own for every life, so that a late datagram of the last one is no
    // part of this.
    const std::uint32_t session =
        0x50000000u + (static_cast<std::uint32_t>(actor.id) << 16) + (actor.life & 0xFFFF);
    auto legacy = std::make_unique<LegacyClient>(server, session);
    legacy->connect();
    actor.client = std::move(legacy);
  } else {
    actor.client = std::make_unique<EnetClient>(server, 2);
  }
  if (actor.client->socket_handle() == ENET_SOCKET_NULL || actor.client->disconnected) {
    go_idle(actor);
    return report.fail(actor.id, "cannot start a connection");
  }
  flush(actor);
  actor.stage = Stage::kConnecting;
  actor.asked = Clock::now();
  // Every slot may be taken: by the clients connected or connecting, by this one, and by those
  // gone whom the server may not have noticed yet.
  actor.may_fail = slots_taken() > NETWORK_PLAYERS_MAX;
}

void World::act_in_room(Actor& actor) {
  const int roll = below(100);
  // Replay actions only while a game runs, and then often: they are what the server keeps.
  if (actor.view.game_seen() && roll < 25) return send_relay(actor, SKELNET_REPLAY_DATA);
  if (roll < 20) return send_relay(actor, SKELNET_CHAT_MESSAGE);
  if (roll < 25) return send_relay(actor, SKELNET_LEVEL_FILE);
  if (roll < 28) return send_relay(actor, SKELNET_GAME_END);
  if (roll < 43)
    return send_relay(actor, actor.view.game_seen() ? SKELNET_REPLAY_DATA : SKELNET_CHAT_MESSAGE);
  if (roll < 63) return send_record(actor, actor.room, below(10) < 6 ? 1 : 0);
  if (roll < 65) return send_record(actor, 255, below(10) < 6 ? 1 : 0);
  if (roll < 70) return ask_move(actor, -1);
  if (roll < 79) return ask_move(actor, pick_room(actor));
  if (roll < 95) {
    ++figures.garbage;
    return send(actor, garbage(actor.number, random));
  }
  if (roll < 98) return leave(actor);
  die(actor);
}

void World::send_relay(Actor& actor, std::uint8_t code) {
  const Tag tag{actor.id, actor.room, next_seq[static_cast<std::size_t>(actor.id)]++};
  note_relay(actor, tag.seq);
  if (code == SKELNET_REPLAY_DATA) {
    ++figures.replays_sent;
    ++actor.unechoed_replays;
    return send(actor, tagged_replay(actor.number, tag));
  }
  const Bytes message = tagged_text(code, actor.number, tag, text_length(code, random));
  if (code == SKELNET_LEVEL_FILE) {
    std::size_t& stored = level_length[static_cast<std::size_t>(actor.room)];
    stored = std::max(stored, message.size() - 3);
  }
  send(actor, message);
}

void World::send_record(Actor& actor, int room, int ready) {
  const std::uint32_t seq = next_seq[static_cast<std::size_t>(actor.id)]++;
  actor.own_tag = "a" + std::to_string(actor.id) + "q" + std::to_string(seq);
  // A record with no room is not relayed: it moves its sender into the lobby, the first one
  // from nowhere, later ones from the sender's room.
  const Bytes record = tagged_player_data(actor.number, room, ready, actor.id, seq);
  if (room == 255 && actor.stage == Stage::kSettled) return start_move(actor, 0, record);
  if (room != 255) note_relay(actor, seq);
  send(actor, record);
}

void World::note_relay(Actor& sender, std::uint32_t seq) {
  Sent& record = sent[{sender.id, seq}];
  for (const Actor& other : actors)
    if (other.stage == Stage::kSettled && other.room == sender.room && other.id != sender.id)
      record.receivers.emplace_back(other.id, other.epoch);
  sender.unechoed.push_back(seq);
}

void World::ask_move(Actor& actor, int target) {
  std::set<int> in_use;
  for (const Actor& other : actors)
    if (other.room > 0) in_use.insert(other.room);
  if (target < 0 && in_use.size() + pending.size() >= kMostRoomsInUse) target = 0;
  if (target < 0)
    return start_move(actor, target,
                      {SKELNET_ROOM_CREATE, static_cast<std::uint8_t>(actor.number)});
  start_move(actor, target,
             {SKELNET_ROOM_CHANGE, static_cast<std::uint8_t>(actor.number),
              static_cast<std::uint8_t>(target)});
}

void World::start_move(Actor& actor, int target, const Bytes& request) {
  ++figures.moves;
  ++actor.epoch;
  actor.stage = Stage::kMoving;
  actor.target = target;
  actor.asked = Clock::now();
  send(actor, request);
}

// The lobby, a room where some client stands, or now and then a room perhaps nobody uses.
int World::pick_room(const Actor& actor) {
  const int roll = below(10);
  if (roll < 3) return 0;
  if (roll < 8) {
    const Actor& other = actors[static_cast<std::size_t>(below(static_cast<int>(actors.size())))];
    return other.stage == Stage::kSettled ? other.room : actor.room;
  }
  return 1 + below(NETWORK_ROOMS_MAX - 1);
}

void World::leave(Actor& actor) {
  ++actor.epoch;
  actor.stage = Stage::kLeaving;
  actor.asked = Clock::now();
  actor.client->disconnect();
  flush(actor);
}

// No goodbye: the server learns of it only when the peer times out.
void World::die(Actor& actor) {
  ++figures.deaths;
  add_pending(actor, dead_allowance);
  // Its port stays taken while the server may still send there: a new client given the same
  // port would take in what the server resends to the dead one, and ENet's two bits of session
  // tell the two apart only now and then.
  const Clock::time_point now = Clock::now();
  std::erase_if(dead, [&](const Dead& gone) { return gone.until <= now; });
  dead.push_back({std::move(actor.client), now + dead_allowance});
  go_idle(actor);
}
