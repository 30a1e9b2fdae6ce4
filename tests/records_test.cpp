/*
 * Checks the three wire records: PlayerData, WelcomeData and ReplayData. Each builds a reliable
 * ENet packet with create_packet and fills itself from one with read_from. PlayerData's name is a
 * fixed byte array whose last index is 32. Comparisons read it as text up to the first NUL, but
 * packets carry every byte, so equal records can still travel differently. Signed fields travel as
 * single bytes in two's complement, and 32-bit fields in network order.
 */
#include "net/records.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/protocol.h"
#include "testkit/owned_packets.h"

namespace {

// Longer than 32 characters, so any cut shows.
constexpr char kLongName[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 40 characters.

std::vector<unsigned char> bytes_of(const ENetPacket* packet) {
  return std::vector<unsigned char>(packet->data, packet->data + packet->dataLength);
}

std::vector<unsigned char> name_bytes(const PlayerData& player) {
  return std::vector<unsigned char>(player.name, player.name + PlayerData::name_size);
}

class RecordsTest : public OwnedPackets {};

TEST_F(RecordsTest, ConstructedPlayerHasNoRoomAndPaddedName) {
  const PlayerData player(3, "abc", 0);
  EXPECT_EQ(player.number, 3);
  // A new player is in no room, which is -1.
  EXPECT_EQ(player.room, -1);
  EXPECT_EQ(player.status, 0);
  EXPECT_EQ(player.ready, 0);
  EXPECT_EQ(player.option, 0);
  std::vector<unsigned char> expected(PlayerData::name_size, 0);
  std::memcpy(expected.data(), "abc", 3);
  EXPECT_EQ(name_bytes(player), expected);

  const PlayerData empty(-1, "", 0);
  EXPECT_EQ(name_bytes(empty), std::vector<unsigned char>(PlayerData::name_size, 0));
}

TEST_F(RecordsTest, ConstructorCutsLongNameAndTerminatesIt) {
  const PlayerData player(0, kLongName, 7);
  // The constructor keeps the first 32 characters and puts a NUL at byte 32.
  EXPECT_EQ(std::string(player.name), std::string(kLongName, 32));
  EXPECT_EQ(player.name[32], '\0');
  EXPECT_EQ(player.option, 7);
}

TEST_F(RecordsTest, SetNameNeverWritesLastByte) {
  PlayerData player(0, "", 0);
  player.name[32] = 'X';
  // set_name writes only bytes 0 to 31. Byte 32 keeps whatever it held, here 'X'.
  player.set_name(kLongName);
  EXPECT_EQ(std::string(player.name, 32), std::string(kLongName, 32));
  EXPECT_EQ(player.name[32], 'X');

  // A shorter name clears every byte of the longer one up to the 32nd.
  player.set_name("ab");
  std::vector<unsigned char> expected(PlayerData::name_size, 0);
  expected[0] = 'a';
  expected[1] = 'b';
  expected[32] = 'X';
  EXPECT_EQ(name_bytes(player), expected);
}

TEST_F(RecordsTest, PlayerPacketRoundTrips) {
  PlayerData player(126, "zed", -3);
  player.room = 5;
  player.status = -128;
  player.ready = 2;
  player.name[20] = 'q';  // Behind the NUL; travels all the same.
  const ENetPacket* packet = keep(player.create_packet());
  ASSERT_EQ(packet->dataLength, PlayerData::message_length);
  EXPECT_EQ(packet->flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
  std::vector<unsigned char> expected(PlayerData::message_length, 0);
  // code 20, number 126, room 5, status -128 as 0x80, ready 2, option -3 as 0xFD, then the name
  // from byte 6. name[20] therefore lands at byte 26.
  const unsigned char head[] = {20, 126, 5, 0x80, 2, 0xFD, 'z', 'e', 'd'};
  std::memcpy(expected.data(), head, sizeof head);
  expected[6 + 20] = 'q';
  EXPECT_EQ(bytes_of(packet), expected);

  PlayerData copy(-1, "", 0);
  copy.read_from(packet);
  // The read-back record equals the original and encodes to the same bytes again.
  EXPECT_EQ(copy, player);
  EXPECT_EQ(bytes_of(keep(copy.create_packet())), expected);
}

TEST_F(RecordsTest, ReadFromKeepsUnterminatedName) {
  std::vector<unsigned char> bytes(PlayerData::message_length, 'x');
  // The room byte 255 reads as -1. The name keeps 33 'x' bytes with no NUL and is written back
  // unchanged.
  const unsigned char head[] = {SKELNET_PLAYER_DATA, 4, 255, 1, 1, 9};
  std::memcpy(bytes.data(), head, sizeof head);
  PlayerData player(-1, "", 0);
  player.read_from(packet_of(bytes));
  EXPECT_EQ(player.number, 4);
  EXPECT_EQ(player.room, -1);
  EXPECT_EQ(name_bytes(player), std::vector<unsigned char>(PlayerData::name_size, 'x'));
  EXPECT_EQ(bytes_of(keep(player.create_packet())), bytes);
}

TEST_F(RecordsTest, EqualityComparesNamesAsTexts) {
  struct Case {
    const char* name;
    void (*change)(PlayerData&);
    bool equal;
  };
  // Changing any numeric field, or the name before its NUL, makes the records unequal. A byte
  // after the NUL, even the last one, does not.
  const Case cases[] = {
      {"nothing changed", [](PlayerData&) {}, true},
      {"byte behind the nul", [](PlayerData& p) { p.name[10] = 'y'; }, true},
      {"last byte behind the nul", [](PlayerData& p) { p.name[32] = 'y'; }, true},
      {"name text", [](PlayerData& p) { p.name[1] = 'y'; }, false},
      {"name longer", [](PlayerData& p) { p.name[3] = 'y'; }, false},
      {"number", [](PlayerData& p) { p.number = -1; }, false},
      {"room", [](PlayerData& p) { p.room = 0; }, false},
      {"status", [](PlayerData& p) { p.status = 1; }, false},
      {"ready", [](PlayerData& p) { p.ready = 1; }, false},
      {"option", [](PlayerData& p) { p.option = -1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayerData original(8, "abc", 2);
    PlayerData changed = original;
    c.change(changed);
    EXPECT_EQ(original == changed, c.equal);
    EXPECT_EQ(original != changed, !c.equal);
    EXPECT_EQ(changed == original, c.equal);
  }
}

TEST_F(RecordsTest, EqualNamesBehindNulStillTravelDifferently) {
  const PlayerData a(1, "abc", 0);
  PlayerData b = a;
  b.name[30] = 'y';
  ASSERT_EQ(a, b);
  // Equality does not mean identical packets: b's byte 30 lies behind the NUL yet still travels.
  EXPECT_NE(bytes_of(keep(a.create_packet())), bytes_of(keep(b.create_packet())));
}

TEST_F(RecordsTest, UnterminatedNamesCompareWithinTheirBytes) {
  // On the heap, so that the sanitizer build catches a read past the name.
  auto a = std::make_unique<PlayerData>(1, "", 0);
  auto b = std::make_unique<PlayerData>(1, "", 0);
  std::memset(a->name, 'x', PlayerData::name_size);
  std::memset(b->name, 'x', PlayerData::name_size);
  // The comparison of unterminated names stops at byte 32, so two sets of 33 'x' bytes are equal.
  // A different last byte, or a NUL there against an 'x', makes them unequal.
  EXPECT_EQ(*a, *b);
  b->name[32] = 'y';
  EXPECT_NE(*a, *b);
  b->name[32] = '\0';  // 32 x's, terminated, against 33 x's.
  EXPECT_NE(*a, *b);
}

// Ordering is by number as a signed value, so -1 comes before 0. It is strict: no record is less
// than itself.
TEST_F(RecordsTest, OrdersBySignedNumber) {
  const PlayerData empty(-1, "", 0);
  const PlayerData first(0, "", 0);
  const PlayerData last(126, "", 0);
  EXPECT_LT(empty, first);
  EXPECT_LT(first, last);
  EXPECT_FALSE(last < first);
  EXPECT_FALSE(first < empty);
  EXPECT_FALSE(first < first);
}

TEST_F(RecordsTest, WelcomeDataReadsVersionsInNetworkOrder) {
  WelcomeData welcome{};
  // 14 bytes: code, sender, then protocol version, version and minimum version, each 4 bytes
  // big-endian.
  welcome.read_from(packet_of({2, 0, 0, 0, 0, 1, 0x77, 0xC0, 0x96, 0x54, 0x77, 0xC0, 0x96, 0x54}));
  EXPECT_EQ(welcome.protocol_version, 1u);
  EXPECT_EQ(welcome.version, 2009110100u);
  EXPECT_EQ(welcome.minimum_version, 2009110100u);
}

TEST_F(RecordsTest, WelcomeDataPacketRoundTrips) {
  const WelcomeData welcome{0x01020304, 0xFFFFFFFE, 7};
  const ENetPacket* packet = keep(welcome.create_packet());
  EXPECT_EQ(packet->flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
  // The sender byte written is 0, followed by the three versions in the order they are declared.
  const std::vector<unsigned char> expected = {2,    0,    1,    2, 3, 4, 0xFF,
                                               0xFF, 0xFF, 0xFE, 0, 0, 0, 7};
  EXPECT_EQ(bytes_of(packet), expected);

  WelcomeData copy{};
  copy.read_from(packet);
  EXPECT_EQ(copy.protocol_version, welcome.protocol_version);
  EXPECT_EQ(copy.version, welcome.version);
  EXPECT_EQ(copy.minimum_version, welcome.minimum_version);
}

TEST_F(RecordsTest, ConstructedReplayCarriesOnlyItsAction) {
  const ReplayData replay(5);
  EXPECT_EQ(replay.player, 0);
  EXPECT_EQ(replay.action, 5);
  EXPECT_EQ(replay.update, 0u);
  EXPECT_EQ(replay.value, 0u);
  const ENetPacket* packet = keep(replay.create_packet());
  EXPECT_EQ(packet->flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
  // 11 bytes: code 42, player, action, then update and value as 4 bytes each. A new record is all
  // zero except the action.
  const std::vector<unsigned char> expected = {42, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(packet), expected);
}

TEST_F(RecordsTest, ReplayPacketRoundTrips) {
  // 255 reads as player -1 and 0x81 as action -127. The update bytes 0, 0, 1, 2 give 0x102.
  const std::vector<unsigned char> bytes = {42, 255, 0x81, 0, 0, 1, 2, 0xDE, 0xAD, 0xBE, 0xEF};
  ReplayData replay(0);
  replay.read_from(packet_of(bytes));
  EXPECT_EQ(replay.player, -1);
  EXPECT_EQ(replay.action, -127);
  EXPECT_EQ(replay.update, 0x102u);
  EXPECT_EQ(replay.value, 0xDEADBEEFu);
  EXPECT_EQ(bytes_of(keep(replay.create_packet())), bytes);
}

}  // namespace
