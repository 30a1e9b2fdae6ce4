// ENet 1.2 clients of the real server, beside 1.3 clients on the same port: the road of a 1.2
// client from connection to lobby, a room shared with a 1.3 client, bad input and a flood.

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/legacy_client.h"
#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/loopback.h"

namespace {

std::string level_text(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

class LegacyServerTest : public Loopback {
 protected:
  // One server pass, then every client of either dialect.
  void pump() override {
    Loopback::pump();
    for (auto& client : legacy) client->service();
  }

  // Waits until a client of either dialect has received `message`; what came before is dropped.
  ::testing::AssertionResult receives(Client& client, const Bytes& message) {
    return wait_until(
        [&] {
          while (!client.inbox.empty() && client.inbox.front() != message) client.inbox.pop_front();
          return !client.inbox.empty();
        },
        "a message to the client");
  }

  LegacyClient& legacy_connect(std::uint32_t from = ENET_HOST_ANY) {
    legacy.push_back(std::make_unique<LegacyClient>(port, 0x5EED0000 + legacy.size(), from));
    LegacyClient& client = *legacy.back();
    client.connect();
    EXPECT_TRUE(wait_until([&] { return client.connected; }, "the 1.2 connection"));
    return client;
  }

  // Connected, numbered and standing in the lobby, with its inbox drained.
  LegacyClient& legacy_join(std::uint32_t from = ENET_HOST_ANY) {
    LegacyClient& client = legacy_connect(from);
    EXPECT_TRUE(await_welcome(client, steps()));
    handshake(client, kClientVersion);
    EXPECT_EQ(client.number, client.peer_id);
    EXPECT_TRUE(enter_lobby(client, "player", steps()));
    return client;
  }

  LegacyClient& add_legacy(std::uint32_t from = ENET_HOST_ANY) {
    legacy.push_back(std::make_unique<LegacyClient>(port, 0x5EED0000 + legacy.size(), from));
    return *legacy.back();
  }

  EnetClient& add_modern() {
    clients.push_back(std::make_unique<EnetClient>(port));
    return *clients.back();
  }

  // Sends the CONNECTs of `real` clients, every `legacy_every`-th of them 1.2, and of `forged`
  // 1.2 attempts spread among them, before the server reads any; then waits until every real
  // client is connected and has sent its welcome.
  void burst(int real, int legacy_every, int forged) {
    std::vector<LegacyClient*> fresh_legacy;
    std::vector<EnetClient*> fresh_modern;
    const int every = forged > 0 ? (real + forged) / forged : 0;
    for (int i = 0, made = 0; made < real; ++i) {
      if (every > 0 && i % every == every - 1 && forged_attempts.size() < std::size_t(forged)) {
        forged_attempts.push_back(std::make_unique<LegacyClient>(port, 0xF0F00000 + i));
        forged_attempts.back()->connect();
      } else if (made++ % legacy_every == 0) {
        fresh_legacy.push_back(&add_legacy());
        fresh_legacy.back()->connect();
      } else {
        fresh_modern.push_back(&add_modern());
        fresh_modern.back()->service();  // Its CONNECT leaves now.
      }
    }
    ASSERT_TRUE(wait_until(
        [&] {
          for (const LegacyClient* client : fresh_legacy)
            if (!client->connected) return false;
          for (const EnetClient* client : fresh_modern)
            if (!client->connected) return false;
          return true;
        },
        "every client of the burst"));
    for (LegacyClient* client : fresh_legacy)
      client->send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
    for (EnetClient* client : fresh_modern)
      client->send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  }

  // A burst as large as the server, every `legacy_every`-th client 1.2: everyone gets in and is
  // numbered; a client of either dialect after them gets no slot.
  void expect_full_burst(int legacy_every) {
    burst(NETWORK_PLAYERS_MAX, legacy_every, 0);
    expect_everyone_numbered();
    LegacyClient late_legacy(port, 0x1A7E);
    EnetClient late_modern(port);
    late_legacy.connect();
    late_modern.service();
    for (int i = 0; i < 20; ++i) {
      pump();
      late_legacy.service();
      late_modern.service();
    }
    EXPECT_FALSE(late_legacy.connected);
    EXPECT_FALSE(late_modern.connected);
    EXPECT_EQ(server->broken_invariant(), "");
  }

  // Every real client has been given its number, and no two the same.
  void expect_everyone_numbered() {
    auto number_of = [](const std::deque<Bytes>& inbox) {
      for (const Bytes& message : inbox)
        if (message.size() == 3 && message[0] == SKELNET_ASSIGN_NUMBER) return int{message[2]};
      return -1;
    };
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& client : legacy)
            if (number_of(client->inbox) < 0) return false;
          for (const auto& client : clients)
            if (number_of(client->inbox) < 0) return false;
          return true;
        },
        "every number"));
    std::set<int> numbers;
    for (const auto& client : legacy) numbers.insert(number_of(client->inbox));
    for (const auto& client : clients) numbers.insert(number_of(client->inbox));
    EXPECT_EQ(numbers.size(), legacy.size() + clients.size());
  }

  std::vector<std::unique_ptr<LegacyClient>> legacy;
  std::vector<std::unique_ptr<LegacyClient>> forged_attempts;  // Never serviced.
};

TEST_F(LegacyServerTest, LegacyClientIsWelcomedNumberedAndMovedIntoTheLobby) {
  EnetClient& modern = join();  // Takes peer 0, so the 1.2 client's number is not a default.
  LegacyClient& client = legacy_connect();
  EXPECT_EQ(client.peer_id, 1);
  EXPECT_EQ(next(client), server_welcome());

  client.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  EXPECT_EQ(next(client), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 1}));

  const Bytes data = player_data(1, 255, 0, "old client");
  ASSERT_EQ(data.size(), 39u);
  client.send(data);
  EXPECT_EQ(next(client), (Bytes{SKELNET_ROOM_CHANGE, 127, 0}));
  EXPECT_TRUE(receives(modern, player_data(1, 0, 0, "old client")));
}

TEST_F(LegacyServerTest, LegacyAndModernClientShareARoom) {
  EnetClient& modern = join();
  LegacyClient& old = legacy_join();
  const int a = modern.number;
  const int b = old.peer_id;
  old.send(room_create(b));
  ASSERT_TRUE(receives(old, Bytes{SKELNET_ROOM_CHANGE, 127, 1}));
  modern.send(room_change(a, 1));
  ASSERT_TRUE(receives(modern, Bytes{SKELNET_ROOM_CHANGE, 127, 1}));

  struct Line {
    std::string name;
    Bytes message;
    bool from_old;
  };
  // The level files are several times the MTU, so they travel in fragments both ways.
  const Line lines[] = {
      {"chat from 1.2", chat(b, "hello from 1.2"), true},
      {"chat from 1.3", chat(a, "hello from 1.3"), false},
      {"level from 1.2", level_file(b, level_text(4000)), true},
      {"level from 1.3", level_file(a, level_text(6000)), false},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    if (line.from_old) {
      old.send(line.message);
    } else {
      modern.send(line.message);
    }
    EXPECT_TRUE(receives(old, line.message));
    EXPECT_TRUE(receives(modern, line.message));
  }
  EXPECT_LE(old.largest_datagram, old.mtu);

  old.disconnect();
  EXPECT_TRUE(receives(modern, Bytes{SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(b)}));
  EXPECT_TRUE(wait_until([&] { return old.disconnected; }, "the acknowledged disconnect"));
}

TEST_F(LegacyServerTest, ModernClientLeavingIsSeenByLegacyClient) {
  LegacyClient& old = legacy_join();
  EnetClient& modern = join();
  const auto a = static_cast<std::uint8_t>(modern.number);
  modern.disconnect();
  EXPECT_TRUE(receives(old, Bytes{SKELNET_PLAYER_CLEAR, a}));
}

// The server sees a 1.2 client's datagrams only as the adapter translates them; the guard must
// see them too.
TEST_F(LegacyServerTest, OversizedMessageOfALegacyClientIsDroppedWithItsSender) {
  LegacyClient& sender = legacy_join();
  EnetClient& other = join();
  take_log();
  Bytes message = chat(sender.number, "");
  message.resize(NETWORK_MESSAGE_MAX + 1, 'x');
  sender.send(message);
  EXPECT_TRUE(receives(other, {SKELNET_PLAYER_CLEAR, static_cast<std::uint8_t>(sender.number)}));
  const std::vector<std::string> lines = take_log();
  const std::string line = std::to_string(sender.number) + ": message of " +
                           std::to_string(NETWORK_MESSAGE_MAX + 1) +
                           " bytes dropped, disconnecting";
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
      << ::testing::PrintToString(lines);
}

// The budgets of a flooder cut off stay with its address, a 1.2 client's as a 1.3 client's.
TEST_F(LegacyServerTest, LegacyFlooderThatComesBackIsKnownByItsAddress) {
  join();  // Someone in the lobby to hear the flood.
  LegacyClient& flooder = legacy_join(loopback_host(2));
  take_log();
  for (int tick = 0; tick < 150 && !flooder.disconnected; ++tick) {
    for (int i = 0; i < 40; ++i) flooder.send(chat(flooder.number, "flood"));
    ++ticks;
    pump();
  }
  ASSERT_TRUE(flooder.disconnected);
  // Its departure too has been handled: ENet reports it once the flooder has answered its kick.
  const std::string departure = std::to_string(flooder.number) + ": disconnect\n";
  ASSERT_TRUE(wait_until([&] { return log.str().find(departure) != std::string::npos; },
                         "the flooder's departure"));
  take_log();
  // At once it cannot pay for its welcome: its request goes unanswered, through a resend too,
  // and the lobby is not told.
  LegacyClient& again = add_legacy(loopback_host(2));
  again.connect();
  const auto watch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < watch_end) pump();
  EXPECT_FALSE(again.connected);
  EXPECT_EQ(take_log(), std::vector<std::string>{});
  // A 1.2 client at another address is welcome.
  LegacyClient& elsewhere = legacy_join(loopback_host(3));
  EXPECT_FALSE(elsewhere.disconnected);
  EXPECT_EQ(server->broken_invariant(), "");
}

TEST_F(LegacyServerTest, MalformedLegacyDatagramsTakeNoSlot) {
  LegacyClient raw(port, 0xBAD);
  const Bytes connect = raw.connect_datagram();
  for (const Bytes& cut : raw.truncated_connects()) raw.send_raw(cut);
  Bytes beyond_range = connect;
  beyond_range[12] = 0x7F;  // The client's own peer id does not fit 1.3.
  raw.send_raw(beyond_range);
  Bytes compressed = raw.datagram(raw.reliable_command(chat(0, "x")));
  compressed[4] |= 0x40;
  raw.send_raw(compressed);
  Bytes wrong_session = raw.datagram(raw.reliable_command(chat(0, "x")));
  wrong_session[0] ^= 0xFF;
  raw.send_raw(wrong_session);

  // Peer 0 is the lowest free slot: had any of those taken one, the next client would not get it.
  LegacyClient& client = legacy_join();
  EXPECT_EQ(client.peer_id, 0);
}

TEST_F(LegacyServerTest, BurstOfLegacyClientsFillsEverySlotAndTheNextGetsNone) {
  expect_full_burst(1);
}

TEST_F(LegacyServerTest, MixedBurstFillsEverySlotAndTheNextGetsNone) { expect_full_burst(2); }

TEST_F(LegacyServerTest, ForgedConnectsAmongABurstHoldTheirSlotsOnlyUntilTheyExpire) {
  // 100 real clients of both dialects, and every sixth datagram of the burst a forged 1.2
  // CONNECT from a port of its own that is never answered.
  burst(100, 2, 20);
  expect_everyone_numbered();

  // Time passes, with the real clients answering as they would, until ENet gives up on the
  // attempts; the rest of the slots then take a second burst.
  for (std::uint32_t waited = 0; waited <= ENET_PEER_TIMEOUT_MAXIMUM + 2000; waited += 250) {
    enet_time_set(enet_time_get() + 250);
    pump();
  }
  burst(NETWORK_PLAYERS_MAX - 100, 2, 0);
  expect_everyone_numbered();
  EXPECT_EQ(server->broken_invariant(), "");
}

TEST_F(LegacyServerTest, ShutdownKicksLegacyClients) {
  LegacyClient& old = legacy_join();
  stop_server();
  EXPECT_TRUE(wait_until([&] { return old.disconnected; }, "the kick"));
}

}  // namespace
