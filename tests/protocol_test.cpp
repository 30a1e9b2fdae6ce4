/*
 * Checks the packet helpers: whether a level file is complete, building reliable zeroed packets,
 * writing code, sender and body into a message, and big-endian 32-bit reads and writes. The
 * OwnedPackets fixture supplies the keep and packet_of used for every packet created here.
 */
#include "net/protocol.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/byte_order.h"
#include "testkit/owned_packets.h"

namespace {

class ProtocolTest : public OwnedPackets {};

TEST_F(ProtocolTest, LevelFileIsCompleteOnlyWithNulInsideItsText) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool complete;
  };
  // A level file counts as complete only when a NUL lies at byte 2 or later, inside the text. A 0
  // in the sender byte does not count, and two bytes are never enough.
  const Case cases[] = {
      {"empty text", {31, 127, 0}, true},
      {"text then nul", {31, 5, 'a', 'b', 0}, true},
      {"nul inside the text", {31, 5, 'a', 0, 'b'}, true},
      {"no nul at all", {31, 5, 'a', 'b', 'c'}, false},
      {"three bytes without nul", {31, 5, 'a'}, false},
      {"nul only in byte 1", {31, 0, 'a', 'b'}, false},
      {"too short though terminated", {31, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_is_complete(packet_of(c.bytes)), c.complete);
  }
}

TEST_F(ProtocolTest, CreatePacketIsReliableAndZeroed) {
  for (unsigned int length : {0u, 1u, 3u, 129u}) {
    SCOPED_TRACE(length);
    ENetPacket* packet = keep(create_packet(length));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->dataLength, length);
    EXPECT_EQ(packet->flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
    const std::vector<unsigned char> zeros(length, 0);
    // The content comparison runs only when the packet has bytes.
    if (length > 0) {
      EXPECT_EQ(std::memcmp(packet->data, zeros.data(), length), 0);
    }
  }
}

TEST_F(ProtocolTest, CreateMessagePutsCodeSenderAndBody) {
  const std::uint8_t room = 126;
  const char level[] = "ab";
  struct Case {
    const char* name;
    ENetPacket* packet;
    std::vector<unsigned char> bytes;
  };
  // The length given to create_message is copied from the body as-is, so "ab" needs 3 to carry its
  // NUL. Without a body, that many zero bytes follow. A sender of -1 travels as 255.
  const Case cases[] = {
      {"code and sender", create_message(SKELNET_RECHECK, 127), {7, 127}},
      {"player none", create_message(SKELNET_PLAYER_CLEAR, -1), {23, 255}},
      {"one body byte", create_message(SKELNET_ROOM_CHANGE, 127, 1, &room), {12, 127, 126}},
      {"body with its NUL", create_message(SKELNET_LEVEL_FILE, 3, 3, level), {31, 3, 'a', 'b', 0}},
      {"zeroed body", create_message(SKELNET_GAME_START, 127, 2), {40, 127, 0, 0}},
      {"number in network order",
       create_uint32_message(SKELNET_WELCOME_DATA, 127, 2009110100),
       {2, 127, 0x77, 0xC0, 0x96, 0x54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ENetPacket* packet = keep(c.packet);
    EXPECT_EQ(packet->flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(std::vector<unsigned char>(packet->data, packet->data + packet->dataLength), c.bytes);
  }
}

TEST_F(ProtocolTest, Uint32TravelsBigEndianAtUnalignedOffsets) {
  struct Case {
    const char* name;
    std::uint32_t value;
    unsigned char bytes[4];
  };
  const Case cases[] = {
      {"zero", 0, {0, 0, 0, 0}},
      {"one", 1, {0, 0, 0, 1}},
      {"distinct bytes", 0x01020304, {1, 2, 3, 4}},
      {"version floor", 2009110100, {0x77, 0xC0, 0x96, 0x54}},
      {"all ones", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
      // Guard bytes of 0xAA on both sides at each offset from 0 to 3 show that an unaligned write
      // touches exactly its four bytes, and that the read gives the value back.
      unsigned char buffer[9];
      std::memset(buffer, 0xAA, sizeof buffer);
      put_u32(buffer + offset, c.value);
      EXPECT_EQ(std::memcmp(buffer + offset, c.bytes, 4), 0);
      for (std::size_t i = 0; i < sizeof buffer; ++i) {
        if (i < offset || i >= offset + 4) {
          EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;
        }
      }
      EXPECT_EQ(get_u32(buffer + offset), c.value);
    }
  }
}

}  // namespace
