// What one client can know of its room from its own stream alone: who stands there and who is
// ready. The server sends a room's messages to each member in the order it handles them, so
// replaying them here tells exactly when a game must start and with how many players.
// Driver thread only.

#ifndef SOAK_ROOM_VIEW_H_
#define SOAK_ROOM_VIEW_H_

#include <cstdint>
#include <map>
#include <string>

#include "client/bytes.h"

class RoomView {
 public:
  // Each returns what went wrong, or an empty string.

  // A SKELNET_ROOM_CHANGE arrived: the entry messages follow, up to the level file.
  void enter(int self, const std::string& own_tag);
  bool entering() const { return in_entry; }
  std::string player_before(const Bytes& record);
  // The server's SKELNET_LEVEL_FILE, which ends the entry.
  void entered();

  std::string player_data(const Bytes& record);
  // Whether the last record was a member's own, relayed, rather than news of a move.
  bool last_was_relay() const { return relayed; }
  std::string out_to(int number, int to_room, int room);
  std::string clear(int number);
  void level_relayed() { nobody_ready(); }
  std::string game_start(const Bytes& message);
  std::string updates(std::uint32_t count);
  // Called before every message: a game start owed must come next.
  std::string before_message(const Bytes& message) const;

  const std::map<int, std::string>& names() const { return tags; }
  bool game_seen() const { return seen_game; }

 private:
  void nobody_ready();

  int self = -1;
  std::string own_tag;
  bool in_entry = false;
  bool start_owed = false;
  bool relayed = false;
  bool seen_game = false;           // A game start or an update count since entering.
  std::int64_t last_count = -1;     // Of SKELNET_UPDATES since the last start or entry.
  std::map<int, std::string> tags;  // Members by number: the name tag of their record.
  std::map<int, bool> ready;        // Members by number.
};

#endif  // SOAK_ROOM_VIEW_H_
