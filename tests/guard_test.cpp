// The server's defences on plain data: the refilling budget and what a datagram's commands
// announce, read from commands built byte by byte as an ENet 1.3 client sends them.

#include "server/guard.h"

#include <cstdint>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/bytes.h"

namespace {

TEST(BudgetTest, RefillsPerTickUpToItsBurstAndOverdraws) {
  Budget budget(30, 60, 15, 100);  // Two a tick, sixty at most.
  budget.spend(60);
  EXPECT_FALSE(budget.overdrawn());
  budget.spend(1);
  EXPECT_TRUE(budget.overdrawn());
  budget.refill(101);  // Two earned: one above zero.
  EXPECT_FALSE(budget.overdrawn());
  budget.refill(10000);  // Capped at the burst.
  budget.spend(61);
  EXPECT_TRUE(budget.overdrawn());
}

TEST(BudgetTest, AClockGoingBackEarnsNothing) {
  Budget budget(15, 1, 15, 100);
  budget.spend(2);
  budget.refill(50);
  EXPECT_TRUE(budget.overdrawn());
  budget.refill(51);
  EXPECT_FALSE(budget.overdrawn());
}

// Command builders: header (command, channel, reliable sequence), then the command's own fields.
Bytes header(std::uint8_t command, std::uint8_t channel, std::uint16_t sequence) {
  Bytes bytes = {static_cast<std::uint8_t>(command | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE),
                 channel};
  put_u16(bytes, sequence);
  return bytes;
}

Bytes reliable(std::uint8_t channel, std::uint16_t sequence, std::uint16_t length) {
  Bytes bytes = header(ENET_PROTOCOL_COMMAND_SEND_RELIABLE, channel, sequence);
  put_u16(bytes, length);
  bytes.resize(bytes.size() + length, 'x');
  return bytes;
}

Bytes unsequenced(std::uint8_t channel, std::uint16_t sequence) {
  Bytes bytes = header(ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED, channel, sequence);
  put_u16(bytes, 1);  // Unsequenced group.
  put_u16(bytes, 1);
  bytes.push_back('x');
  return bytes;
}

Bytes fragment(std::uint16_t sequence, std::uint32_t total) {
  Bytes bytes = header(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT, 0, sequence);
  put_u16(bytes, sequence);  // Start sequence.
  put_u16(bytes, 4);
  put_u32(bytes, (total + 3) / 4);
  put_u32(bytes, 0);
  put_u32(bytes, total);
  put_u32(bytes, 0);
  bytes.insert(bytes.end(), {'a', 'b', 'c', 'd'});
  return bytes;
}

Bytes ping() { return header(ENET_PROTOCOL_COMMAND_PING, 0xFF, 1); }

struct CommandsCase {
  const char* name;
  std::vector<Bytes> commands;
  std::size_t cut;  // Bytes taken off the end.
  std::uint32_t largest_message;
  bool too_far_ahead;
};

// The peer's channels expect sequence 1000 next; 256 ahead is allowed.
const CommandsCase kCommandsCases[] = {
    {"next in order", {ping(), reliable(0, 1000, 5)}, 0, 0, false},
    {"at the allowed distance", {reliable(1, 1256, 0)}, 0, 0, false},
    {"one past it", {reliable(0, 1000, 3), reliable(1, 1257, 0)}, 0, 0, true},
    {"a resent duplicate from behind", {reliable(0, 10, 1)}, 0, 0, false},
    {"unsequenced far ahead", {unsequenced(0, 9000)}, 0, 0, false},
    {"a channel the peer lacks", {reliable(5, 9000, 0)}, 0, 0, false},
    {"fragments", {fragment(1000, 200000), fragment(1001, 70000)}, 0, 200000, false},
    {"a fragment cut short", {ping(), fragment(1000, 200000)}, 1, 0, false},
    {"data cut short after a far one", {reliable(0, 1000, 3), reliable(0, 1300, 4)}, 1, 0, false},
};

TEST(CheckCommandsTest, FindsLongMessagesAndCommandsTooFarAhead) {
  ENetChannel channels[2] = {};
  channels[0].incomingReliableSequenceNumber = 1000;
  channels[1].incomingReliableSequenceNumber = 1000;
  ENetPeer peer{};
  peer.channels = channels;
  peer.channelCount = 2;
  for (const CommandsCase& c : kCommandsCases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    for (const Bytes& command : c.commands) data.insert(data.end(), command.begin(), command.end());
    data.resize(data.size() - c.cut);
    const DatagramCheck check = check_commands(data.data(), data.size(), peer, 256);
    EXPECT_EQ(check.largest_message, c.largest_message);
    EXPECT_EQ(check.too_far_ahead, c.too_far_ahead);
  }
}

}  // namespace
