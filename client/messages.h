// The game's messages as byte vectors: building what a client sends, and reading every message
// the server sends into its fields. Plain functions on values.

#ifndef CLIENT_MESSAGES_H_
#define CLIENT_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/bytes.h"

// What a current game client states in its welcome data.
constexpr std::uint32_t kClientVersion = 2009110100;

// Messages as clients build them.
Bytes welcome_data(std::uint32_t protocol_version, std::uint32_t version,
                   std::uint32_t minimum_version);
Bytes player_data(int number, int room, int ready, const std::string& name = "player",
                  int status = 0, int option = 0);
Bytes room_change(int number, int room);
Bytes room_create(int number);
Bytes chat(int number, const std::string& text);
Bytes level_file(int number, const std::string& text);  // Text then its NUL.
Bytes game_end(int number);
Bytes replay_data(int player, int action, std::uint32_t update, std::uint32_t value);
Bytes u32_message(std::uint8_t code, std::uint32_t value);  // code, 127, value: 6 bytes.

// What the server sends on connection while it accepts every version: its welcome with a
// minimum version of 2009110100.
Bytes server_welcome();

// A message from the server, read into fields. Which fields are set depends on the code; the
// others keep their defaults. Signed bytes read as signed: 255 is -1, "none".
struct Message {
  std::uint8_t code = 0;
  bool complete = false;  // Long enough, and the right length, for its code's fields.
  int sender = -1;        // Byte 1; 127 for the server itself.
  // Welcome, too old, too new: the minimum version. Updates: the update count.
  std::uint32_t value = 0;
  int player = -1;           // Assign number, out to, clear, someone old or new: whom it names.
  int room = -1;             // Room change, out to, player data and before.
  int ready = 0;             // Player data and before.
  int status = 0;            // Player data and before.
  int option = 0;            // Player data and before.
  std::string text;          // Chat line, level text, player name.
  std::vector<int> counts;   // Room data: players per room, room 0 first.
  std::vector<int> order;    // Game start: the players' order.
  int action = 0;            // Replay data.
  std::uint32_t update = 0;  // Replay data.
};

Message decode(const Bytes& message);

// A short readable form of a message from the server, one line:
// "room change 2", "player before 3 room 2 ready 0", "player data 1 room 2 ready 1",
// "out to 1 2", "clear 4", "level 'text' from 127", "room data 0:1 2:2", "welcome 2009110100",
// "assign 3", "chat 2 'hello'", "game start 1 0 2", "updates 15", "replay 1 action 7 update 3
// value 9"; a message of another code, or malformed, as "code" and its bytes.
std::string describe(const Bytes& message);
std::vector<std::string> describe(const std::vector<Bytes>& messages);

#endif  // CLIENT_MESSAGES_H_
