// Reading the server's messages into fields, as the probe and the tests print them: every code
// the server sends, and the malformed lengths that must not be read as fields.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/messages.h"
#include "net/protocol.h"

namespace {

// Builds a room-data message of the full fixed length: byte 0 is the code, byte 1 is 127, and room
// r's count goes at index 2 + r, so {126, 3} writes index 128. Every room not listed keeps a count
// of zero.
Bytes counts_of(std::vector<std::pair<int, int>> rooms) {
  Bytes bytes(SKELNET_ROOM_DATA_LENGTH, 0);
  bytes[0] = SKELNET_ROOM_DATA;
  bytes[1] = 127;
  for (auto [room, count] : rooms) bytes[2 + room] = static_cast<std::uint8_t>(count);
  return bytes;
}

// Takes the message by value and overwrites only its first byte, so a player record can be sent
// out under another code. The message must not be empty.
Bytes with_code(Bytes message, std::uint8_t code) {
  message[0] = code;
  return message;
}

TEST(ClientMessagesTest, DescribesEveryCodeTheServerSends) {
  struct Case {
    const char* name;
    Bytes message;
    std::string text;
  };
  // In the player-before row, a room byte of 255 is expected to print as room -1. Each row after
  // the comment has a length that does not fit its code, so describe prints "code N" and the raw
  // bytes instead.
  const Case cases[] = {
      {"welcome", server_welcome(), "welcome 2009110100"},
      {"too old", u32_message(SKELNET_YOU_TOO_OLD, 7), "too old, minimum 7"},
      {"too new", u32_message(SKELNET_YOU_TOO_NEW, 8), "too new, minimum 8"},
      {"someone old", {SKELNET_SOMEONE_OLD, 5}, "someone old 5"},
      {"someone new", {SKELNET_SOMEONE_NEW, 126}, "someone new 126"},
      {"recheck", {SKELNET_RECHECK, 127}, "recheck"},
      {"assign", {SKELNET_ASSIGN_NUMBER, 127, 126}, "assign 126"},
      {"room change", {SKELNET_ROOM_CHANGE, 127, 126}, "room change 126"},
      {"room data", counts_of({{0, 1}, {126, 3}}), "room data 0:1 126:3"},
      {"player data", player_data(3, 2, 1), "player data 3 room 2 ready 1"},
      {"player before", with_code(player_data(0, 255, 0), SKELNET_PLAYER_BEFORE),
       "player before 0 room -1 ready 0"},
      {"out to", {SKELNET_PLAYER_OUT_TO, 1, 2}, "out to 1 2"},
      {"clear", {SKELNET_PLAYER_CLEAR, 4}, "clear 4"},
      {"kick's clear", {SKELNET_PLAYER_CLEAR, 4, 4}, "clear 4 (kick)"},
      {"chat", chat(2, "hello"), "chat 2 'hello'"},
      {"level", level_file(127, "text"), "level 'text' from 127"},
      {"game start", {SKELNET_GAME_START, 127, 3, 1, 0, 2}, "game start 1 0 2"},
      {"game end", game_end(6), "game end from 6"},
      {"replay", replay_data(1, 7, 3, 9), "replay 1 action 7 update 3 value 9"},
      {"updates", u32_message(SKELNET_UPDATES, 15), "updates 15"},
      // Lengths that do not suit the code show the bytes instead of misread fields.
      {"empty", {}, "empty"},
      {"code only", {SKELNET_ASSIGN_NUMBER}, "code 10"},
      {"short welcome", {SKELNET_WELCOME_DATA, 127, 1}, "code 2 127 1"},
      {"room change from a player", {SKELNET_ROOM_CHANGE, 3, 1}, "code 12 3 1"},
      {"level without its NUL", {SKELNET_LEVEL_FILE, 1, 'a'}, "code 31 1 97"},
      {"start longer than its count", {SKELNET_GAME_START, 127, 1, 0, 1}, "code 40 127 1 0 1"},
      {"unknown code", {99, 1}, "code 99 1"},
  };
  // SCOPED_TRACE tags any failure with the row's name, so one bad row does not hide behind the
  // rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.message), c.text);
  }
}

TEST(ClientMessagesTest, DecodesThePlayerRecordAndItsUnterminatedName) {
  // A signed status of -3 and an option of 9 check that the fields after the name are read too,
  // not just the leading ones.
  Bytes record = player_data(126, 5, 1, "name", -3, 9);
  const Message decoded = decode(record);
  ASSERT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.player, 126);
  EXPECT_EQ(decoded.room, 5);
  EXPECT_EQ(decoded.ready, 1);
  EXPECT_EQ(decoded.status, -3);
  EXPECT_EQ(decoded.option, 9);
  // The record's name bytes are padded after "name", and decode stops at the first terminator.
  EXPECT_EQ(decoded.text, "name");
  // All 33 name bytes set: the name stops at the end of the record.
  for (std::size_t at = 6; at < record.size(); ++at) record[at] = 'x';
  // Bytes 6 to the end are all set and no terminator remains. The expected 33 'x' characters show
  // that decode ends the name at the end of the record and reads nothing past it.
  EXPECT_EQ(decode(record).text, std::string(33, 'x'));
}

}  // namespace
