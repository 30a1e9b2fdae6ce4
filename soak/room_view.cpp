/*
 * Replays one client's incoming room messages against a model of its room. enter() opens an entry,
 * player_before() collects the members and entered() closes it; afterwards player_data(), out_to()
 * and clear() keep the tags and ready maps in step, while game_start() and updates() check what
 * the server sends. before_message() runs ahead of every message and, once start_owed is set,
 * accepts only a game start. Each checker returns an error text, or an empty string when the
 * message fits.
 */
#include "soak/room_view.h"

#include <algorithm>
#include <vector>

#include "net/protocol.h"
#include "soak/tags.h"

namespace {

std::string number_text(int number) { return "player " + std::to_string(number); }

}  // namespace

void RoomView::enter(int self_number, const std::string& tag) {
  self = self_number;
  own_tag = tag;
  in_entry = true;
  start_owed = false;
  seen_game = false;
  last_count = -1;
  tags.clear();
  ready.clear();
}

std::string RoomView::player_before(const Bytes& record) {
  if (!in_entry) return "player before outside an entry";
  // record[1] is the member's number, the key of both maps.
  tags[record[1]] = record_name(record);
  return {};
}

void RoomView::entered() {
  in_entry = false;
  tags[self] = own_tag;
  // The move clears the readiness of the room it enters.
  nobody_ready();
}

std::string RoomView::player_data(const Bytes& record) {
  const int number = record[1];
  const std::string tag = record_name(record);
  relayed = false;
  // While entering, only the client's own record may arrive.
  if (in_entry) return number == self ? std::string() : "player data about another while entering";
  const auto known = tags.find(number);
  if (known == tags.end()) {
    // Someone entered; the room's readiness is cleared after it.
    tags[number] = tag;
    nobody_ready();
    return {};
  }
  // The same record again: a member moving into the room it stands in; its out-to follows.
  if (known->second == tag) return {};
  known->second = tag;
  relayed = true;
  // ready[number] inserts false for a member not yet seen ready.
  const bool was_ready = ready[number];
  const int now_ready = record[4];
  // The same rule as readiness_unchanged(): 1 from a ready member or 0 from an unready one makes
  // the whole room confirm again.
  if ((now_ready == 1 && was_ready) || (now_ready == 0 && !was_ready)) {
    nobody_ready();
    return {};
  }
  ready[number] = now_ready != 0;
  // Members missing from ready count as unready, since operator[] inserts false for them. Example:
  // with two members, a start is owed once both flags are true.
  start_owed = std::all_of(tags.begin(), tags.end(), [&](const auto& m) { return ready[m.first]; });
  return {};
}

std::string RoomView::out_to(int number, int to_room, int room) {
  if (in_entry) return "out to while entering";
  if (tags.count(number) == 0) return "out to about " + number_text(number) + ", not in the room";
  // A to_room equal to room is a move into the same room, so the member stays listed.
  if (to_room != room) {
    tags.erase(number);
    ready.erase(number);
  }
  nobody_ready();
  return {};
}

std::string RoomView::clear(int number) {
  // Unlike out_to(), this leaves the readiness of the others alone.
  if (tags.count(number) == 0) return "clear of " + number_text(number) + ", not in the room";
  tags.erase(number);
  ready.erase(number);
  return {};
}

std::string RoomView::before_message(const Bytes& message) const {
  if (!start_owed || message[0] == SKELNET_GAME_START) return {};
  return "every player ready, but code " + std::to_string(message[0]) + " came before a game start";
}

std::string RoomView::game_start(const Bytes& message) {
  if (!start_owed) return "game start while not everybody was ready";
  start_owed = false;
  nobody_ready();
  seen_game = true;
  last_count = -1;
  // Layout checked: the code at 0, the player count at 2, then one order byte per member from 3
  // on.
  if (message.size() != tags.size() + 3 || message[2] != tags.size())
    return "game start for " + std::to_string(message.size() - 3) + " players, room has " +
           std::to_string(tags.size());
  std::vector<std::uint8_t> order(message.begin() + 3, message.end());
  std::sort(order.begin(), order.end());
  // After sorting, a permutation of n players reads 0 to n-1: 2, 0, 1 becomes 0, 1, 2.
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != i) return "game start order is not a permutation";
  return {};
}

std::string RoomView::updates(std::uint32_t count) {
  seen_game = true;
  // last_count starts at -1 in 64 bits, below every count, so the first count after a start or an
  // entry is always taken.
  if (static_cast<std::int64_t>(count) < last_count)
    return "update count fell from " + std::to_string(last_count) + " to " + std::to_string(count);
  last_count = count;
  return {};
}

void RoomView::nobody_ready() {
  for (auto& [number, flag] : ready) flag = false;
}
