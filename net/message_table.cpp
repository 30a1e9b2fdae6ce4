/*
 * Holds the message rows in one constant array ordered by code, and a 256-entry index built at
 * compile time that maps each byte code to its row or to -1. message_kinds hands out the whole
 * array, and message_kind finds one row through the index in constant time. Both are constexpr, so
 * no table is built or changed at run time.
 */
#include "net/message_table.h"

#include <array>
#include <cstdint>

#include "net/protocol.h"
#include "net/records.h"

namespace {

// Used as sent_most where a message's text or list has no fixed end, so any length from sent_least
// up is accepted.
constexpr std::size_t kAny = SIZE_MAX;  // No upper bound.
// Code, sender and a 32-bit value: 1 + 1 + 4 bytes.
constexpr std::size_t kValueLength = 6;
constexpr std::size_t kPairLength = 2;
constexpr std::size_t kTripleLength = 3;

constexpr Senders kClient = Senders::kClient;
constexpr Senders kServer = Senders::kServer;
constexpr Senders kBoth = Senders::kBoth;

// Columns are code, name, channel, senders, least_length, shape, sent_least and sent_most. A
// least_length of 1 lets the server read only the code of a message it then ignores, as for the
// codes only it sends. The rows stay in the order of their codes, as message_kinds promises.
constexpr std::array<MessageKind, 22> kKinds = {{
    {SKELNET_NOTHING, "NOTHING", SKELNET_CHANNEL_MAIN, Senders::kNobody, 1, Shape::kNone, 0, 0},
    {SKELNET_DISCON_SILENT, "DISCON_SILENT", SKELNET_CHANNEL_MAIN, Senders::kNobody, 1,
     Shape::kNone, 0, 0},
    // A client's welcome carries its three versions, the server's only its minimum.
    {SKELNET_WELCOME_DATA, "WELCOME_DATA", SKELNET_CHANNEL_MAIN, kBoth, WelcomeData::message_length,
     Shape::kVersion, kValueLength, kValueLength},
    {SKELNET_YOU_TOO_OLD, "YOU_TOO_OLD", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kVersion,
     kValueLength, kValueLength},
    {SKELNET_YOU_TOO_NEW, "YOU_TOO_NEW", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kVersion,
     kValueLength, kValueLength},
    {SKELNET_SOMEONE_OLD, "SOMEONE_OLD", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kAbout,
     kPairLength, kPairLength},
    {SKELNET_SOMEONE_NEW, "SOMEONE_NEW", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kAbout,
     kPairLength, kPairLength},
    {SKELNET_RECHECK, "RECHECK", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kSignal, kPairLength,
     kPairLength},
    {SKELNET_ASSIGN_NUMBER, "ASSIGN_NUMBER", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kNumber,
     kTripleLength, kTripleLength},
    {SKELNET_ROOM_DATA, "ROOM_DATA", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kCounts,
     SKELNET_ROOM_DATA_LENGTH, SKELNET_ROOM_DATA_LENGTH},
    {SKELNET_ROOM_CHANGE, "ROOM_CHANGE", SKELNET_CHANNEL_MAIN, kBoth, kTripleLength, Shape::kRoom,
     kTripleLength, kTripleLength},
    {SKELNET_ROOM_CREATE, "ROOM_CREATE", SKELNET_CHANNEL_MAIN, kClient, kPairLength, Shape::kNone,
     0, 0},
    {SKELNET_PLAYER_DATA, "PLAYER_DATA", SKELNET_CHANNEL_MAIN, kBoth, PlayerData::message_length,
     Shape::kRecord, PlayerData::message_length, PlayerData::message_length},
    {SKELNET_PLAYER_BEFORE, "PLAYER_BEFORE", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kRecord,
     PlayerData::message_length, PlayerData::message_length},
    {SKELNET_PLAYER_OUT_TO, "PLAYER_OUT_TO", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kMove,
     kTripleLength, kTripleLength},
    // Two bytes when a client leaves; three when the server shuts down.
    {SKELNET_PLAYER_CLEAR, "PLAYER_CLEAR", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kClear,
     kPairLength, kTripleLength},
    {SKELNET_CHAT_MESSAGE, "CHAT_MESSAGE", SKELNET_CHANNEL_MAIN, kBoth, 1, Shape::kText,
     kPairLength, kAny},
    {SKELNET_LEVEL_FILE, "LEVEL_FILE", SKELNET_CHANNEL_MAIN, kBoth, kTripleLength, Shape::kLevel,
     kTripleLength, kAny},
    {SKELNET_GAME_START, "GAME_START", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kOrder,
     kTripleLength, kAny},
    {SKELNET_GAME_END, "GAME_END", SKELNET_CHANNEL_MAIN, kBoth, 1, Shape::kText, kPairLength, kAny},
    {SKELNET_REPLAY_DATA, "REPLAY_DATA", SKELNET_CHANNEL_MAIN, kBoth, ReplayData::message_length,
     Shape::kReplay, ReplayData::message_length, ReplayData::message_length},
    {SKELNET_UPDATES, "UPDATES", SKELNET_CHANNEL_MAIN, kServer, 1, Shape::kCount, kValueLength,
     kValueLength},
}};

// Row by code; -1 for the codes the protocol leaves undefined.
constexpr std::array<std::int8_t, 256> kRowOfCode = [] {
  // The fill with -1 is needed: left at 0, every undefined code would map to row 0, NOTHING, and
  // message_kind would never return null.
  std::array<std::int8_t, 256> rows{};
  rows.fill(-1);
  // A code listed twice would map to its later row; the row numbers fit an int8_t because there
  // are 22 rows.
  for (std::size_t row = 0; row < kKinds.size(); ++row)
    rows[kKinds[row].code] = static_cast<std::int8_t>(row);
  return rows;
}();

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const MessageKind> message_kinds() { return kKinds; }

const MessageKind* message_kind(std::uint8_t code) {
  // The index has 256 entries, so every uint8_t code is in range without a check: code 8 reads -1
  // and yields null, and code 20 reads row 12, PLAYER_DATA.
  const int row = kRowOfCode[code];
  return row < 0 ? nullptr : &kKinds[static_cast<std::size_t>(row)];
}
