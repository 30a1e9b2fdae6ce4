// The probe's one-line decoding of what the server sends, over a message of every code, the
// range ends of its fields and the malformed cases. Pure: messages as bytes, no host.

#include <string>

#include <gtest/gtest.h>

#include "client/messages.h"
#include "probe/watch_line.h"

namespace {

// Appends text and a terminating NUL. For example, "Level one\nsecond line" is 21 bytes, plus the
// 2 head bytes and the NUL gives 24, the length the expected line shows.
Bytes with_text(Bytes head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  head.push_back(0);
  return head;
}

// 129 bytes: code 11, sender 127, then 127 player counts, one for each room from the lobby at
// index 0 to room 126. The decoded line lists only the nonzero counts.
Bytes room_data() {
  Bytes message(129, 0);
  message[0] = 11;
  message[1] = 127;
  message[2 + 0] = 2;
  message[2 + 5] = 1;
  message[2 + 126] = 3;
  return message;
}

Bytes player(std::uint8_t code, std::uint8_t number, std::uint8_t room, std::uint8_t ready) {
  // Field order: code, number, room, status, ready, option, then the name from byte 6, padded with
  // zeros to 39 bytes.
  Bytes message = {code, number, room, 4, ready, 6, 'b', 'o', 'b'};
  message.resize(39, 0);
  return message;
}

TEST(WatchLine, DecodesEveryCodeTheServerSends) {
  struct Case {
    const char* name;
    Bytes message;
    std::string line;
  };
  // Sender 127 is printed as "server", and any other sender as "player n". In the replay message,
  // update and value are 4-byte big-endian fields, so 0, 0, 1, 0 reads as 256. GAME_START gives a
  // count followed by that many player numbers.
  const Case cases[] = {
      {"welcome",
       {2, 127, 0x77, 0xC0, 0x96, 0x54},
       "WELCOME_DATA server: minimum version 2009110100 (6 bytes)"},
      {"too old", {3, 127, 0, 0, 0, 0}, "YOU_TOO_OLD server: minimum version 0 (6 bytes)"},
      {"too new",
       {4, 127, 0xFF, 0xFF, 0xFF, 0xFF},
       "YOU_TOO_NEW server: minimum version 4294967295 (6 bytes)"},
      {"someone old", {5, 0}, "SOMEONE_OLD player 0 (2 bytes)"},
      {"someone new", {6, 126}, "SOMEONE_NEW player 126 (2 bytes)"},
      {"recheck", {7, 127}, "RECHECK server (2 bytes)"},
      {"assign number", {10, 127, 126}, "ASSIGN_NUMBER server: number 126 (3 bytes)"},
      {"room data", room_data(), "ROOM_DATA server: lobby 2, room 5 1, room 126 3 (129 bytes)"},
      {"room change", {12, 127, 126}, "ROOM_CHANGE server: room 126 (3 bytes)"},
      {"player data", player(20, 3, 5, 1),
       "PLAYER_DATA player 3: room 5, ready 1, status 4, option 6, name \"bob\" (39 bytes)"},
      {"player before", player(21, 126, 0, 0),
       "PLAYER_BEFORE player 126: room 0, ready 0, status 4, option 6, name \"bob\" (39 bytes)"},
      {"out to", {22, 3, 0}, "PLAYER_OUT_TO player 3: to room 0 (3 bytes)"},
      {"clear", {23, 4}, "PLAYER_CLEAR player 4 (2 bytes)"},
      {"chat", chat(2, "hello"), "CHAT_MESSAGE player 2: \"hello\" (7 bytes)"},
      {"level", with_text({31, 127}, "Level one\nsecond line"),
       "LEVEL_FILE server: level of 21 bytes, first line \"Level one\" (24 bytes)"},
      {"empty level",
       {31, 127, 0},
       "LEVEL_FILE server: level of 0 bytes, first line \"\" (3 bytes)"},
      {"game start", {40, 127, 3, 2, 0, 1}, "GAME_START server: order 2 0 1 (6 bytes)"},
      {"game end", {41, 2}, "GAME_END player 2 (2 bytes)"},
      {"replay",
       {42, 2, 7, 0, 0, 0, 3, 0, 0, 1, 0},
       "REPLAY_DATA player 2: action 7, update 3, value 256 (11 bytes)"},
      {"updates", {43, 127, 0, 0, 0, 15}, "UPDATES server: update 15 (6 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch_line(c.message), c.line);
  }
}

TEST(WatchLine, OddMessagesStillGetALine) {
  struct Case {
    const char* name;
    Bytes message;
    std::string line;
  };
  // A message too short for its code's fields still gets the code's name, the sender if present
  // and the length; a single byte is written as "1 byte". An unknown code is printed as a number.
  // Each control byte inside a text is printed as '?'.
  const Case cases[] = {
      {"empty", {}, "empty message (0 bytes)"},
      {"code alone", {41}, "GAME_END: malformed (1 byte)"},
      {"unknown code", {99, 1}, "code 99 player 1 (2 bytes)"},
      {"short room change", {12, 127}, "ROOM_CHANGE server: malformed (2 bytes)"},
      {"short player data", {20, 3, 0}, "PLAYER_DATA player 3: malformed (3 bytes)"},
      {"control characters", chat(2, "\x1b[2J\a"), "CHAT_MESSAGE player 2: \"?[2J?\" (7 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch_line(c.message), c.line);
  }
}

}  // namespace
