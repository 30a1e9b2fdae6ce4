// The server's defences on plain data: the refilling budget and what a datagram's commands
// announce, read from commands built byte by byte as an ENet 1.3 client sends them; and the
// backlog of a real peer that does not read.

#include "server/guard.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/bytes.h"
#include "client/enet_client.h"
#include "client/wait.h"
#include "testkit/setup.h"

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

// The host queues reliable messages for a client that never services its host again: flushed,
// a window's worth is sent and never acknowledged while the rest waits to be sent. ENet keeps
// the two in lists that differ between its releases; each byte counts wherever it waits.
TEST(QueuedCostTest, CountsEveryReliableMessageNotYetAcknowledged) {
  ASSERT_TRUE(enet_ready());
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  const std::unique_ptr<ENetHost, void (*)(ENetHost*)> host(enet_host_create(&address, 1, 1, 0, 0),
                                                            enet_host_destroy);
  ASSERT_NE(host, nullptr);
  enet_socket_get_address(host->socket, &address);
  EnetClient reader(address.port, 1);
  ENetPeer& peer = host->peers[0];
  ENetEvent event;
  ASSERT_TRUE(wait_until([&] { return peer.state == ENET_PEER_STATE_CONNECTED; },
                         [&] {
                           enet_host_service(host.get(), &event, 1);
                           reader.service();
                         },
                         std::chrono::seconds(10)));
  constexpr std::size_t kMessages = 200;
  constexpr std::size_t kBytes = 1000;  // One datagram each; far more than the window in all.
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ(
        enet_peer_send(&peer, 0, enet_packet_create(nullptr, kBytes, ENET_PACKET_FLAG_RELIABLE)),
        0);
  }
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::size_t queued = kMessages * kBytes;
  EXPECT_GE(queued_cost(peer, 0, kAll), queued);
  EXPECT_GE(queued_cost(peer, 100, kAll), queued + kMessages * 100);

  enet_host_flush(host.get());
  EXPECT_GT(peer.reliableDataInTransit, 0u);
  EXPECT_LT(peer.reliableDataInTransit, queued);
  EXPECT_GE(queued_cost(peer, 0, kAll), queued);
  // A long backlog is judged only as far as the bound.
  EXPECT_LT(queued_cost(peer, 0, 10 * kBytes), 11 * kBytes);
}

}  // namespace
