// The flood guard's policy on plain data: patterns of honest play that it must never cut off,
// and hostile ones that it must cut off or keep out, played tick by tick with the costs the
// server charges (a message, and every copy sent on its sender's behalf). Then its look at
// datagrams, on a host struct that ENet never serviced, and its pieces: the refilling budget and
// what a datagram's commands announce, read from commands built byte by byte as an ENet 1.3
// client sends them; and the backlog of a real peer that does not read.

#include "server/flood_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/bytes.h"
#include "client/enet_client.h"
#include "client/wait.h"
#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/setup.h"

namespace {

constexpr std::int32_t kTicks = NETWORK_UPDATES_PER_SECOND;
constexpr int kSlots = NETWORK_PLAYERS_MAX;
constexpr std::size_t kRecord = 40;  // Bytes of a player record, about.

std::uint32_t address(int n) { return 0x0A000000u + static_cast<std::uint32_t>(n); }

// The server around the guard: its slots, its lobby and its clock, and what the guard did.
class Server {
 public:
  // Players 0 to `established - 1` stand in the lobby, long since connected, each at an address
  // of its own; the guard has earned them their full budgets.
  explicit Server(int established = 0) : guard(kSlots, kTicks, 0) {
    for (int p = 0; p < established; ++p) EXPECT_TRUE(connect(p, address(p)));
    lobby = established;
    pass(static_cast<int>(2 * NETWORK_FLOOD_BYTES_BURST / NETWORK_FLOOD_BYTES_PER_SECOND) * kTicks);
    newcomer_refusals = 0;
    delivered = 0;
  }

  bool connect(int p, std::uint32_t from) {
    const bool admitted = guard.open(p, from, static_cast<std::size_t>(lobby), tick);
    if (!admitted) ++newcomer_refusals;
    return admitted;
  }

  // A message from `p` that the server sends `copies` times; false when it was dropped.
  bool send(int p, std::size_t copies, std::size_t length) {
    if (!guard.admit(p, length, tick)) return false;
    const FloodGuard::Charge charge(guard, p, tick);
    guard.count(copies, length);
    delivered += copies;
    return true;
  }

  // Connects, is numbered and enters the lobby, with what the server sends for each step.
  bool join(int p, std::uint32_t from) {
    if (!connect(p, from)) return false;
    const auto others = static_cast<std::size_t>(lobby);
    const bool in = send(p, 1, 3) && send(p, 3 * others + 2, kRecord);
    if (in) ++lobby;
    return in;
  }

  // A chat line of `length` bytes to the whole lobby.
  bool say(int p, std::size_t length = 60) {
    return send(p, static_cast<std::size_t>(lobby), length);
  }

  // Whoever was cut off leaves, as the server disconnects it.
  void settle() {
    for (const CutOff& cut : guard.take_cut_offs()) {
      cut_off.push_back(cut.peer);
      guard.close(cut.peer);
      --lobby;
    }
  }

  void pass(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      settle();
      ++tick;
    }
  }

  bool was_cut_off(int p) const {
    return std::find(cut_off.begin(), cut_off.end(), p) != cut_off.end();
  }

  FloodGuard guard;
  std::uint32_t tick = 0;
  int lobby = 0;
  std::vector<int> cut_off;   // Peers, in order.
  int newcomer_refusals = 0;  // Connections the guard turned away.
  std::uint64_t delivered = 0;
};

struct HonestCase {
  const char* name;
  int established;  // Players in the lobby before it starts.
  std::function<void(Server&)> play;
};

// Each must pass with nobody cut off or refused.
const HonestCase kHonestCases[] = {
    {"a burst of every slot within one tick, as after a restart", 0,
     [](Server& server) {
       for (int p = 0; p < kSlots; ++p) EXPECT_TRUE(server.join(p, address(p)));
     }},
    {"a join into a full lobby, its record again and three lines at once", kSlots - 1,
     [](Server& server) {
       const int p = kSlots - 1;
       EXPECT_TRUE(server.join(p, address(p)));
       EXPECT_TRUE(server.send(p, static_cast<std::size_t>(server.lobby), kRecord));
       for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.say(p));
     }},
    {"a join into a full room, then a level of the longest at once", kSlots - 1,
     [](Server& server) {
       const int p = kSlots - 1;
       EXPECT_TRUE(server.join(p, address(p)));
       EXPECT_TRUE(server.send(p, kSlots - 1, NETWORK_MESSAGE_MAX));
     }},
    {"a level of the longest into a full room, twice in a row", kSlots,
     [](Server& server) {
       EXPECT_TRUE(server.send(0, kSlots - 1, NETWORK_MESSAGE_MAX));
       EXPECT_TRUE(server.send(0, kSlots - 1, NETWORK_MESSAGE_MAX));
     }},
    {"20 players of a full lobby chatting at once, a line a second each for 10 s", kSlots,
     [](Server& server) {
       for (int second = 0; second < 10; ++second) {
         for (int p = 0; p < 20; ++p) EXPECT_TRUE(server.say(p, 100));
         server.pass(kTicks);
       }
     }},
    {"a game in a full room for 10 s: every update an action, a record and a line a second", kSlots,
     [](Server& server) {
       for (int tick = 0; tick < 10 * kTicks; ++tick) {
         for (int p = 0; p < kSlots; p += 7) {
           EXPECT_TRUE(server.send(p, kSlots, 12));
           if (tick % kTicks == p % kTicks) {
             EXPECT_TRUE(server.send(p, kSlots, kRecord));
             EXPECT_TRUE(server.say(p));
           }
         }
         server.pass();
       }
     }},
    {"a player behind the address of a flooder cut off two ticks before", 120,
     [](Server& server) {
       ASSERT_TRUE(server.join(120, address(7)));
       while (server.say(120, 300)) {
       }
       server.settle();
       ASSERT_TRUE(server.was_cut_off(120));
       server.cut_off.clear();
       server.pass(2);
       EXPECT_TRUE(server.join(121, address(7)));
       EXPECT_TRUE(server.say(121));
     }},
};

TEST(FloodGuardTest, HonestPlayIsNeverCutOffNorTurnedAway) {
  for (const HonestCase& c : kHonestCases) {
    SCOPED_TRACE(c.name);
    Server server(c.established);
    c.play(server);
    server.pass();
    EXPECT_EQ(server.cut_off, std::vector<int>{});
    EXPECT_EQ(server.newcomer_refusals, 0);
  }
}

// Flooders over `addresses` addresses in a lobby of 120 on `server`, for `seconds`: each sends
// 16 lines of 300 bytes a tick and connects again at once, from the next address, when it is cut
// off or turned away.
void flood_from_many(Server& server, int flooders, int addresses, int seconds) {
  std::vector<int> peer(static_cast<std::size_t>(flooders), -1);
  std::vector<bool> taken(kSlots, false);  // Slots 120 to 126 are the flooders'.
  int turn = 0;
  for (int tick = 0; tick < seconds * kTicks; ++tick) {
    for (int& p : peer) {
      if (p >= 0 && !server.guard.is_cut_off(p)) {
        for (int i = 0; i < 16; ++i) server.say(p, 300);
        continue;
      }
      if (p >= 0) taken[static_cast<std::size_t>(p)] = false;
      p = -1;
      const auto free = std::find(taken.begin() + 120, taken.end(), false);
      if (free == taken.end()) continue;  // The server is full.
      const int slot = static_cast<int>(free - taken.begin());
      if (!server.join(slot, address(10000 + turn++ % addresses))) continue;
      taken[static_cast<std::size_t>(slot)] = true;
      p = slot;
    }
    server.pass();
  }
}

struct HostileCase {
  const char* name;
  int flooders;
  int addresses;
};

const HostileCase kHostileCases[] = {
    {"one flooder at one address", 1, 1},
    {"8 flooders over 10 addresses, each back before its address is forgotten", 8, 10},
    {"8 flooders over 100 addresses", 8, 100},
    {"32 flooders over 1,000 addresses", 32, 1000},
};

// However many addresses they take turns over, the flooders together get no more into the
// lobby than the newcomers' budget lets in, each with its start, and each is cut off.
TEST(FloodGuardTest, FloodersAreCutOffAndTogetherGetNoMoreThanTheNewcomersBudget) {
  constexpr int kSeconds = 10;
  // Each admitted connection: its join, its start and the ticks until the cut-off.
  const std::uint64_t per_connection =
      3 * 120 + NETWORK_FLOOD_START_DELIVERIES + 3 * NETWORK_FLOOD_DELIVERIES_PER_SECOND / kTicks;
  const std::uint64_t connections =
      NETWORK_NEWCOMERS_BURST + NETWORK_NEWCOMERS_PER_SECOND * (kSeconds + 1);
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    Server server(120);
    flood_from_many(server, c.flooders, c.addresses, kSeconds);
    EXPECT_GT(server.cut_off.size(), 0u);
    EXPECT_LE(server.delivered, connections * per_connection);
    // Fresh budgets per connection would let each through 8,192 deliveries at once.
    EXPECT_LE(server.delivered, std::uint64_t{kSeconds} * 2 * NETWORK_FLOOD_DELIVERIES_PER_SECOND *
                                    static_cast<std::uint64_t>(c.flooders));
  }
}

TEST(FloodGuardTest, NewcomerStartsSmallAndEarnsTheFullBudget) {
  Server server(kSlots - 1);
  const int p = kSlots - 1;
  ASSERT_TRUE(server.join(p, address(p)));
  // Its start pays for a few lines to the full lobby, not for a burst.
  int lines = 0;
  for (; lines < 100 && !server.guard.is_cut_off(p); ++lines) server.say(p);
  EXPECT_LE(lines, static_cast<int>(NETWORK_FLOOD_START_DELIVERIES / (kSlots - 1)) + 1);
  server.settle();

  // Two seconds after it joins, a newcomer has earned the full burst of deliveries.
  server.cut_off.clear();
  ASSERT_TRUE(server.join(p, address(5000)));
  server.pass(NETWORK_FLOOD_BURST_SECONDS * kTicks);
  const int burst_lines =
      static_cast<int>(NETWORK_FLOOD_DELIVERIES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS /
                       static_cast<std::uint32_t>(server.lobby)) -
      1;
  for (int i = 0; i < burst_lines; ++i) ASSERT_TRUE(server.say(p)) << i;
  server.pass();
  EXPECT_FALSE(server.was_cut_off(p));
}

TEST(FloodGuardTest, NewcomersPastTheirBudgetWaitForItToRefill) {
  Server server;
  int admitted = 0;
  for (int p = 0; p < kSlots; ++p) {
    if (server.connect(p, address(p))) ++admitted;
    server.guard.close(p);
  }
  for (int p = 0; p < kSlots; ++p) {
    if (server.connect(p, address(p))) ++admitted;
    server.guard.close(p);
  }
  EXPECT_EQ(admitted, static_cast<int>(NETWORK_NEWCOMERS_BURST));
  server.pass(kTicks);
  int later = 0;
  for (int p = 0; p < kSlots; ++p) {
    if (server.connect(p, address(p))) ++later;
    server.guard.close(p);
  }
  EXPECT_EQ(later, static_cast<int>(NETWORK_NEWCOMERS_PER_SECOND));
}

// A datagram as the host has just read it, for inspect().
class Received {
 public:
  Received() {
    host.peers = peers;
    host.peerCount = 2;
    host.receivedAddress.host = address(1);
    host.receivedAddress.port = 4000;
  }

  // A datagram to `peer` whose first command is `command`.
  ENetHost& datagram(std::uint16_t peer, std::uint8_t command, std::uint16_t flags = 0) {
    bytes.assign(64, 0);
    const std::uint16_t word = peer | flags;
    bytes[0] = static_cast<std::uint8_t>(word >> 8);
    bytes[1] = static_cast<std::uint8_t>(word);
    bytes[2] = command | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    host.receivedData = bytes.data();
    host.receivedDataLength = bytes.size();
    return host;
  }

  ENetHost host{};
  ENetPeer peers[2] = {};
  std::vector<std::uint8_t> bytes;
};

TEST(FloodGuardTest, ConnectionRequestsAreDroppedWhileNewcomersAreOverTheirBudget) {
  FloodGuard guard(kSlots, kTicks, 0);
  Received received;
  auto request = [&] {
    return guard.inspect(
        received.datagram(ENET_PROTOCOL_MAXIMUM_PEER_ID, ENET_PROTOCOL_COMMAND_CONNECT), 0);
  };
  for (std::uint32_t i = 0; i + 1 < NETWORK_NEWCOMERS_BURST; ++i) {
    ASSERT_EQ(request(), 0) << i;
    ASSERT_TRUE(guard.open(0, address(static_cast<int>(i)), 0, 0)) << i;
    guard.close(0);
  }
  // The last place. ENet answers the request at once and makes the connection a round trip
  // later: the requests that come in meanwhile find the place taken, and the client that was
  // answered is not turned away.
  EXPECT_EQ(request(), 0);
  received.peers[0].state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
  EXPECT_EQ(request(), 1);
  received.peers[0].state = ENET_PEER_STATE_CONNECTED;
  EXPECT_TRUE(guard.open(0, address(1), 0, 0));
  EXPECT_EQ(request(), 1);
  // A ping to nobody is ENet's to judge; a request gets in once the budget has earned a place.
  EXPECT_EQ(guard.inspect(
                received.datagram(ENET_PROTOCOL_MAXIMUM_PEER_ID, ENET_PROTOCOL_COMMAND_PING), 0),
            0);
  EXPECT_EQ(
      guard.inspect(received.datagram(ENET_PROTOCOL_MAXIMUM_PEER_ID, ENET_PROTOCOL_COMMAND_CONNECT),
                    kTicks / NETWORK_NEWCOMERS_PER_SECOND + 1),
      0);
}

TEST(FloodGuardTest, RequestsFromAFloodersAddressAreDroppedUntilItsBudgetsPayForAStay) {
  FloodGuard guard(kSlots, kTicks, 0);
  Received received;  // From address(1).
  ASSERT_TRUE(guard.open(0, address(1), 1, 0));
  while (guard.admit(0, 3, 0)) {
  }
  ASSERT_EQ(guard.take_cut_offs().size(), 1u);
  guard.close(0);
  auto request = [&](std::uint32_t now) {
    return guard.inspect(
        received.datagram(ENET_PROTOCOL_MAXIMUM_PEER_ID, ENET_PROTOCOL_COMMAND_CONNECT), now);
  };
  EXPECT_EQ(request(0), 1);
  EXPECT_FALSE(guard.open(0, address(1), 1, 0));
  EXPECT_EQ(request(1), 0);
  EXPECT_TRUE(guard.open(0, address(1), 1, 1));
}

TEST(FloodGuardTest, CompressedDatagramsAreDroppedUnread) {
  FloodGuard guard(kSlots, kTicks, 0);
  Received received;
  EXPECT_EQ(guard.inspect(received.datagram(0, ENET_PROTOCOL_COMMAND_PING,
                                            ENET_PROTOCOL_HEADER_FLAG_COMPRESSED),
                          0),
            1);
  EXPECT_EQ(
      guard.inspect(received.datagram(ENET_PROTOCOL_MAXIMUM_PEER_ID, ENET_PROTOCOL_COMMAND_CONNECT,
                                      ENET_PROTOCOL_HEADER_FLAG_COMPRESSED),
                    0),
      1);
}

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
