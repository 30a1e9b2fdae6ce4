/*
 * Checks every message a soak client receives against the world's model and reports each mismatch
 * through report.fail. receive routes by stage: the welcome and player-number handshake, then room
 * changes, then the entry sequence of a room, then messages in the room. Relays and relayed player
 * records carry their sender's id and sequence number; receipt checks that each sender's relays
 * reach a receiver once and in order, echo matches a sender's own copies against its unechoed
 * queue, and owe turns each echoed relay into deliveries owed to whoever stood in the room, which
 * later receipts settle or report missed.
 */
#include "soak/world.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "client/messages.h"
#include "net/message_table.h"
#include "net/protocol.h"

namespace {

std::size_t least_sent(std::uint8_t code) { return message_kind(code)->sent_least; }

// Failure detail giving the first byte and the length, as "code 7, 12 bytes"; receive has already
// rejected empty messages.
std::string code_text(const Bytes& message) {
  return "code " + std::to_string(message[0]) + ", " + std::to_string(message.size()) + " bytes";
}

}  // namespace

// View checks return an empty string when all is well, so only a non-empty one is a failure.
void World::check(const Actor& actor, const std::string& problem) {
  if (!problem.empty()) report.fail(actor.id, problem);
}

void World::receive(Actor& actor, const Bytes& message) {
  if (message.empty()) return report.fail(actor.id, "empty message");
  // Every message except an update notice moves last_message forward.
  if (message[0] != SKELNET_UPDATES) last_message = Clock::now();
  if (actor.stage == Stage::kWelcome || actor.stage == Stage::kNumber)
    return receive_handshake(actor, message);
  // Room changes come before the room check because the first one is what gives a client a room at
  // all.
  if (message[0] == SKELNET_ROOM_CHANGE) return room_change(actor, message);
  if (actor.room < 0)
    return report.fail(actor.id, "message before the first room change", "", code_text(message));
  // While a client enters a room, only entry messages are accepted; before_message then checks
  // each later message.
  if (actor.view.entering()) return receive_entry(actor, message);
  check(actor, actor.view.before_message(message));
  receive_in_room(actor, message);
}

void World::receive_handshake(Actor& actor, const Bytes& message) {
  // The server speaks first: a complete welcome from the server number with a version of at least
  // kClientVersion, answered with the client's own welcome.
  if (actor.stage == Stage::kWelcome) {
    const Message m = decode(message);
    const bool welcome = m.complete && m.code == SKELNET_WELCOME_DATA &&
                         m.sender == NETWORK_SERVER_NUMBER && m.value >= kClientVersion;
    if (!welcome) return report.fail(actor.id, "no connect-time welcome", "", code_text(message));
    actor.stage = Stage::kNumber;
    return send(actor, welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  }
  const Message m = decode(message);
  if (!m.complete || m.code != SKELNET_ASSIGN_NUMBER || m.player < 0 ||
      m.player >= NETWORK_PLAYERS_MAX)
    return report.fail(actor.id, "no player number", "", code_text(message));
  const int number = m.player;
  // A client still waiting for the answer to its goodbye may already have lost its slot.
  for (const Actor& other : actors)
    if (other.number == number && other.stage != Stage::kLeaving)
      return report.fail(actor.id, "player number of client " + std::to_string(other.id));
  // The server gives out a slot again only once its former holder is gone.
  forget_pending(number);
  // The first record, with room 255, comes from a client that is not yet settled, so send_record
  // sends it at once; the wait for the room change to the lobby is set up here by hand.
  actor.number = number;
  send_record(actor, 255, 0);
  actor.stage = Stage::kMoving;
  actor.target = 0;
  actor.asked = Clock::now();
}

void World::room_change(Actor& actor, const Bytes& message) {
  const Message m = decode(message);
  // Only a client waiting on its own request accepts a room change, and only from the server.
  if (actor.stage != Stage::kMoving || !m.complete || m.sender != NETWORK_SERVER_NUMBER)
    return report.fail(actor.id, "room change not asked for", "", code_text(message));
  const int room = m.room;
  if (actor.target >= 0 && room != actor.target)
    return report.fail(actor.id, "room change to another room", std::to_string(actor.target),
                       std::to_string(room));
  // A negative target means a room creation: the new room must be 1 to 126 and empty when asked
  // for. A client settled there before the request counts against it; one settled after joined the
  // new room. Asked at t=5, a client settled in room 7 at t=3 fails it, one settled at t=6 does
  // not.
  if (actor.target < 0) {
    if (room < 1 || room > 126) return report.fail(actor.id, "new room " + std::to_string(room));
    for (const Actor& other : actors)
      if (other.stage == Stage::kSettled && other.room == room && other.settled < actor.asked)
        return report.fail(actor.id, "new room " + std::to_string(room) + " in use by client " +
                                         std::to_string(other.id));
    // A fresh room starts with no kept replays and no stored level.
    for (auto& counts : kept_replays[static_cast<std::size_t>(room)]) counts = 0;
    level_length[static_cast<std::size_t>(room)] = 0;
  }
  actor.room = room;
  // Remembered for server_level, since the target may change again while the client enters.
  actor.room_is_new = actor.target < 0;
  actor.stage = Stage::kSettled;
  actor.settled = Clock::now();
  actor.room_data.clear();
  actor.view.enter(actor.number, actor.own_tag);
}

void World::receive_entry(Actor& actor, const Bytes& message) {
  const Message m = decode(message);
  // During entry only this room's player list, the client's own record and the server's level are
  // expected; the level ends the entry.
  if (m.code == SKELNET_PLAYER_BEFORE && m.complete && m.room == actor.room)
    return check(actor, actor.view.player_before(message));
  if (m.code == SKELNET_PLAYER_DATA && m.complete && m.player == actor.number)
    return check(actor, actor.view.player_data(message));
  if (m.code == SKELNET_LEVEL_FILE && m.sender == NETWORK_SERVER_NUMBER)
    return server_level(actor, message, m.complete);
  report.fail(actor.id, "unexpected message while entering room " + std::to_string(actor.room), "",
              code_text(message));
}

void World::server_level(Actor& actor, const Bytes& message, bool complete) {
  // Called first, so the entry ends even when the level fails its checks.
  actor.view.entered();
  if (!complete) return report.fail(actor.id, "level without its NUL");
  // Three bytes carry no text (send_relay records a level's length as size minus 3), so there is
  // no stored level to check.
  if (message.size() == 3) return;
  const std::optional<Tag> tag = read_tag(message);
  // Not `target`: a settled client may already ask for its next move while it enters.
  if (actor.room_is_new || !tag || tag->room != actor.room)
    report.fail(actor.id, "stored level of another room or of a new room",
                "room " + std::to_string(actor.room),
                std::string(message.begin() + 2,
                            message.begin() + std::min<std::size_t>(message.size(), 24)));
}

void World::receive_in_room(Actor& actor, const Bytes& message) {
  const Message m = decode(message);
  switch (m.code) {
    case SKELNET_ROOM_DATA:
      return room_data(actor, message);
    case SKELNET_PLAYER_DATA:
      return player_data(actor, message);
    case SKELNET_PLAYER_OUT_TO:
      if (!m.complete) break;
      return check(actor, actor.view.out_to(m.player, m.room, actor.room));
    case SKELNET_PLAYER_CLEAR:
      // A clear that names the player twice comes only with the server's shutdown.
      if (!m.complete || message.size() != least_sent(SKELNET_PLAYER_CLEAR)) break;
      // The slot is free from here, so it leaves the pending clients before the view checks it.
      clear_pending(m.player);
      return check(actor, actor.view.clear(m.player));
    case SKELNET_CHAT_MESSAGE:
    case SKELNET_LEVEL_FILE:
    case SKELNET_GAME_END:
    case SKELNET_REPLAY_DATA:
      return relay(actor, message);
    case SKELNET_GAME_START:
      return game_start(actor, message);
    case SKELNET_UPDATES:
      if (!m.complete) break;
      return check(actor, actor.view.updates(m.value));
  }
  report.fail(actor.id, "unexpected message in room " + std::to_string(actor.room), "",
              code_text(message));
}

void World::room_data(Actor& actor, const Bytes& message) {
  // The lobby alone receives population tables.
  if (actor.room != 0) return report.fail(actor.id, "population table outside the lobby");
  const Message m = decode(message);
  if (!m.complete || m.sender != NETWORK_SERVER_NUMBER)
    return report.fail(actor.id, "malformed population table", "", code_text(message));
  // The total may not exceed clients in a room, leaving, or moving with a number, plus the pending
  // ones the server may still count. With 3 settled, 1 leaving, 2 moving with numbers and 2
  // pending, at most 8.
  const int total = std::accumulate(m.counts.begin(), m.counts.end(), 0);
  const auto in_rooms = std::count_if(actors.begin(), actors.end(), [](const Actor& other) {
    return other.stage == Stage::kSettled || other.stage == Stage::kLeaving ||
           (other.stage == Stage::kMoving && other.number >= 0);
  });
  const long most = in_rooms + static_cast<long>(pending.size());
  if (total > most)
    report.fail(actor.id, "population table counts too many", "at most " + std::to_string(most),
                std::to_string(total));
  actor.room_data = message;
}

void World::player_data(Actor& actor, const Bytes& message) {
  const Message m = decode(message);
  if (!m.complete) return report.fail(actor.id, "record of the wrong length");
  if (m.room != actor.room)
    return report.fail(actor.id, "record from another room", std::to_string(actor.room),
                       std::to_string(m.room));
  check(actor, actor.view.player_data(message));
  // Only a relayed record carries a tag, the "a<id>q<seq>" name send_record gives it.
  if (!actor.view.last_was_relay()) return;
  int sender = -1;
  unsigned seq = 0;
  if (std::sscanf(record_name(message).c_str(), "a%dq%u", &sender, &seq) != 2)
    return report.fail(actor.id, "record without a tag");
  receipt(actor, sender, seq);
  // A client also receives its own relays; that copy is its echo.
  if (sender == actor.id) echo(actor, seq, SKELNET_PLAYER_DATA);
}

void World::relay(Actor& actor, const Bytes& message) {
  const std::optional<Tag> tag = read_tag(message);
  if (!tag) return report.fail(actor.id, "relay without a tag", "", code_text(message));
  if (tag->room != actor.room)
    return report.fail(actor.id, "relay from another room", std::to_string(actor.room),
                       std::to_string(tag->room));
  // Lets the view know a level was relayed in this room.
  if (message[0] == SKELNET_LEVEL_FILE) actor.view.level_relayed();
  receipt(actor, tag->actor, tag->seq);
  if (tag->actor == actor.id) echo(actor, tag->seq, message[0]);
}

// The sender must be a known actor; its sequence numbers must rise strictly for each receiver.
void World::receipt(Actor& receiver, int sender, std::uint32_t seq) {
  if (sender < 0 || sender >= static_cast<int>(actors.size()))
    return report.fail(receiver.id, "relay tagged with client " + std::to_string(sender));
  ++figures.relays_checked;
  std::uint32_t& last =
      last_seq[static_cast<std::size_t>(receiver.id)][static_cast<std::size_t>(sender)];
  if (seq <= last)
    return report.fail(receiver.id, "relay of client " + std::to_string(sender) + " twice or late",
                       "after " + std::to_string(last), std::to_string(seq));
  last = seq;
  // Kept in ascending order by the check above, which the binary search in owe needs.
  received[static_cast<std::size_t>(receiver.id)][static_cast<std::size_t>(sender)].push_back(seq);
  std::deque<Owed>& list = owed[{receiver.id, sender}];
  // Settles owed deliveries up to this one: a smaller owed number was skipped, so it is missed; an
  // equal one is delivered. Owed 4 and 6, receipt 6: 4 is reported missed and 6 is counted.
  while (!list.empty() && list.front().seq <= seq) {
    if (list.front().seq < seq)
      report.fail(receiver.id, "missed relay " + std::to_string(list.front().seq) + " of client " +
                                   std::to_string(sender));
    else
      ++figures.deliveries_owed;
    list.pop_front();
  }
}

void World::echo(Actor& sender, std::uint32_t seq, std::uint8_t code) {
  // A sender's echoes must come back in the order it sent, so each must be the front of its
  // unechoed queue.
  if (sender.unechoed.empty() || sender.unechoed.front() != seq)
    return report.fail(sender.id, "echo out of order", "", std::to_string(seq));
  sender.unechoed.pop_front();
  if (code == SKELNET_REPLAY_DATA) {
    --sender.unechoed_replays;
    // An echoed replay is one the server keeps for this room.
    ++kept_replays[static_cast<std::size_t>(sender.room)][static_cast<std::size_t>(sender.id)];
  }
  const auto found = sent.find({sender.id, seq});
  // Relays with no note in sent owe nobody anything; erasing the note makes each relay's receivers
  // judged once.
  if (found == sent.end()) return;
  owe(sender.id, seq, found->second);
  sent.erase(found);
}

// Whoever stood in the room when the relay went out and has not asked to go anywhere since must
// receive it: the server handled it before any later request of theirs.
void World::owe(int sender, std::uint32_t seq, const Sent& sent_relay) {
  for (const auto& [receiver, epoch] : sent_relay.receivers) {
    const Actor& actor = actors[static_cast<std::size_t>(receiver)];
    // A receiver that asked to move since then may have been moved before the relay was handled,
    // so it owes nothing.
    if (actor.epoch != epoch) continue;
    const auto& got =
        received[static_cast<std::size_t>(receiver)][static_cast<std::size_t>(sender)];
    if (std::binary_search(got.begin(), got.end(), seq)) {
      ++figures.deliveries_owed;
    } else if (last_seq[static_cast<std::size_t>(receiver)][static_cast<std::size_t>(sender)] >
               seq) {
      report.fail(receiver,
                  "missed relay " + std::to_string(seq) + " of client " + std::to_string(sender));
    } else {
      // Not seen yet: owed, and settled or reported missed by a later receipt.
      owed[{receiver, sender}].push_back({seq, actor.life});
    }
  }
}

void World::game_start(Actor& actor, const Bytes& message) {
  ++figures.games_started;
  check(actor, actor.view.game_start(message));
  // A new game starts this actor's count of kept replays in the room again.
  kept_replays[static_cast<std::size_t>(actor.room)][static_cast<std::size_t>(actor.id)] = 0;
}
