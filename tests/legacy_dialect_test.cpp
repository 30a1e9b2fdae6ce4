// The 1.2 dialect against a bare ENet 1.3 host that echoes every message, so that what the
// adapter does to peers, sockets and datagrams shows without the server's rules in between.

#include "net/legacy/legacy_dialect.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/legacy_client.h"
#include "client/wait.h"
#include "net/legacy/legacy_wire.h"
#include "testkit/loopback.h"
#include "testkit/setup.h"

namespace {

constexpr auto kWaitBound = std::chrono::seconds(10);
constexpr std::size_t kPeers = 32;
constexpr std::uint32_t kSeed = 1212;  // Of the connect ids: the same in every run.

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes level_text(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i * 7 % 26);
  return bytes;
}

// The dialect each host's intercept hook hands its datagrams to, as the server's hook does.
std::map<const ENetHost*, LegacyDialect*> dialect_of;

int translate(ENetHost* host, ENetEvent* /*event*/) {
  const auto found = dialect_of.find(host);
  return found == dialect_of.end() ? 0 : found->second->translate();
}

void hook(ENetHost* host, LegacyDialect& dialect) {
  dialect_of[host] = &dialect;
  host->intercept = &translate;
}

// Moves ENet's clock, and so every host's, forward: timeouts come without waiting for them.
void advance_enet_clock(std::uint32_t milliseconds) {
  enet_time_set(enet_time_get() + milliseconds);
}

class LegacyDialectTest : public ::testing::Test {
 protected:
  LegacyDialectTest() {
    EXPECT_TRUE(enet_ready());
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    host = enet_host_create(&address, kPeers, 2, 0, 0);
    EXPECT_NE(host, nullptr);
    enet_socket_get_address(host->socket, &address);
    port = address.port;
    hook(host, dialect);
  }

  ~LegacyDialectTest() override {
    dialect.detach();
    enet_host_destroy(host);
    dialect_of.clear();
  }

  // The server's order: every event (each message echoed), the sweep; then every client.
  void pump() {
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) ++connects;
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) ++disconnects;
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
      ENetPacket* echo = enet_packet_create(event.packet->data, event.packet->dataLength,
                                            ENET_PACKET_FLAG_RELIABLE);
      if (enet_peer_send(event.peer, event.channelID, echo) < 0) enet_packet_destroy(echo);
      enet_packet_destroy(event.packet);
    }
    dialect.sweep();
    for (auto& client : legacy) client->service();
    for (auto& client : modern) client->service();
  }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    if (::wait_until(
            done, [this] { pump(); }, kWaitBound))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "timed out waiting for " << what;
  }

  // A client of ours that has only been created; the test decides what it sends.
  LegacyClient& new_legacy(std::uint32_t session) {
    legacy.push_back(std::make_unique<LegacyClient>(port, session));
    return *legacy.back();
  }

  LegacyClient& connect_legacy(std::uint32_t session) {
    LegacyClient& client = new_legacy(session);
    const int before = connects;
    client.connect();
    EXPECT_TRUE(wait_until([&] { return client.connected && connects > before; }, "1.2 connect"));
    return client;
  }

  EnetClient& connect_modern() {
    modern.push_back(std::make_unique<EnetClient>(port));
    EnetClient& client = *modern.back();
    EXPECT_TRUE(wait_until([&] { return client.connected; }, "1.3 connect"));
    return client;
  }

  // Sends `message` and waits for its echo, which must be the next thing the client receives.
  void expect_echo(LegacyClient& client, const Bytes& message) {
    client.inbox.clear();
    client.send(message);
    ASSERT_TRUE(wait_until([&] { return !client.inbox.empty(); }, "the echo"));
    EXPECT_EQ(client.inbox.front(), message);
  }

  std::size_t peers_in_use() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < host->peerCount; ++i) {
      if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) ++count;
    }
    return count;
  }

  ENetHost* host = nullptr;
  LegacyDialect dialect{kSeed};
  std::uint16_t port = 0;
  int connects = 0;
  int disconnects = 0;
  std::vector<Bytes> received;  // By the host, from anyone.
  std::vector<std::unique_ptr<LegacyClient>> legacy;
  std::vector<std::unique_ptr<EnetClient>> modern;
};

TEST_F(LegacyDialectTest, LegacyAndModernClientsShareThePortAsOrdinaryPeers) {
  dialect.attach(host);
  LegacyClient& old_client = connect_legacy(0x11111111);
  EnetClient& new_client = connect_modern();
  LegacyClient& other_old = connect_legacy(0x22222222);

  EXPECT_EQ(old_client.peer_id, 0);
  EXPECT_EQ(other_old.peer_id, 2);
  // A 1.2 datagram is the 1.3 one and 4 bytes: the client's MTU is the host's for its peer and
  // those 4, within what it offered, whatever ENet's own default.
  EXPECT_EQ(old_client.mtu, host->peers[old_client.peer_id].mtu + LEGACY_SESSION_SIZE);
  EXPECT_LE(old_client.mtu, LegacyClient::offered_mtu);
  EXPECT_EQ(dialect.client_count(), 2u);
  // At their own addresses, as 1.3 clients are: what is kept per address applies to them too.
  EXPECT_EQ(host->peers[old_client.peer_id].address.port, old_client.port());
  EXPECT_EQ(host->checksum, nullptr);
  expect_echo(old_client, text("from 1.2"));
  expect_echo(other_old, text("also from 1.2"));
  new_client.send(text("from 1.3"));
  EXPECT_TRUE(wait_until([&] { return !new_client.inbox.empty(); }, "the 1.3 echo"));
  EXPECT_EQ(new_client.inbox.front(), text("from 1.3"));

  // One send pass to peers 0, 1 and 2 in turn: each datagram gets its own dialect, whatever the
  // one before it had.
  for (Client* client : std::initializer_list<Client*>{&old_client, &new_client, &other_old})
    client->inbox.clear();
  ENetPacket* packet = enet_packet_create("to all", 6, ENET_PACKET_FLAG_RELIABLE);
  enet_host_broadcast(host, 0, packet);
  enet_host_flush(host);
  EXPECT_TRUE(wait_until(
      [&] {
        return !old_client.inbox.empty() && !new_client.inbox.empty() && !other_old.inbox.empty();
      },
      "the broadcast"));
  for (Client* client : std::initializer_list<Client*>{&old_client, &new_client, &other_old})
    EXPECT_EQ(client->inbox.front(), text("to all"));
}

// A busy pass of the server's reads the CONNECT, answers it and goes on reading; what the client
// sends as soon as it has the answer, its acknowledgement first, comes in before the pass ends.
TEST_F(LegacyDialectTest, WhatAClientSendsInItsConnectingPassIsNotLost) {
  dialect.attach(host);
  LegacyClient& client = new_legacy(0x0FF1CE);
  client.connect();
  ENetEvent event;
  ASSERT_EQ(enet_host_service(host, &event, 0), 0);  // Reads the CONNECT, sends VERIFY_CONNECT.
  ASSERT_TRUE(
      ::wait_until([&] { return client.connected; }, [&] { client.service(); }, kWaitBound));
  client.send(text("at once"));
  // The rest of the pass, before any sweep: ENet's clock stands still, so nothing is resent.
  std::vector<ENetEventType> events;
  while (enet_host_service(host, &event, 0) > 0) {
    events.push_back(event.type);
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
      enet_packet_destroy(event.packet);
    }
  }
  EXPECT_EQ(events, (std::vector<ENetEventType>{ENET_EVENT_TYPE_CONNECT, ENET_EVENT_TYPE_RECEIVE}));
  EXPECT_EQ(received, std::vector<Bytes>{text("at once")});
}

TEST_F(LegacyDialectTest, MessagesLargerThanTheMtuCrossBothWaysInFragments) {
  dialect.attach(host);
  LegacyClient& client = connect_legacy(0x12345678);
  const Bytes level = level_text(5000);
  client.send(level);
  ASSERT_TRUE(wait_until([&] { return !client.inbox.empty(); }, "the echoed level"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front(), level);
  EXPECT_EQ(client.inbox.front(), level);
  // The host was offered 4 bytes less, so its fragments fit the client once the session is in.
  EXPECT_GT(client.largest_datagram, 1300u);
  EXPECT_LE(client.largest_datagram, client.mtu);
}

TEST_F(LegacyDialectTest, CompressingHostSendsLegacyClientsPlainDatagrams) {
  ASSERT_EQ(enet_host_compress_with_range_coder(host), 0);
  dialect.attach(host);
  LegacyClient& client = connect_legacy(0x0BADF00D);
  expect_echo(client, Bytes(3000, 'z'));
}

TEST_F(LegacyDialectTest, DisconnectEitherWayFreesTheClient) {
  dialect.attach(host);
  LegacyClient& leaving = connect_legacy(1);
  LegacyClient& kicked = connect_legacy(2);
  leaving.disconnect();
  EXPECT_TRUE(wait_until([&] { return leaving.disconnected && disconnects == 1; },
                         "the acknowledged disconnect"));
  EXPECT_EQ(dialect.client_count(), 1u);

  enet_peer_disconnect(&host->peers[kicked.peer_id], 0);
  EXPECT_TRUE(
      wait_until([&] { return kicked.disconnected && disconnects == 2; }, "the host's disconnect"));
  EXPECT_EQ(dialect.client_count(), 0u);
  EXPECT_EQ(peers_in_use(), 0u);
}

TEST_F(LegacyDialectTest, ClientThatFallsSilentTimesOutAndIsFreed) {
  dialect.attach(host);
  connect_legacy(3);
  legacy.clear();  // Nobody answers for it from now on.
  ENetPacket* packet = enet_packet_create("ping", 4, ENET_PACKET_FLAG_RELIABLE);
  ASSERT_EQ(enet_peer_send(&host->peers[0], 0, packet), 0);
  pump();
  advance_enet_clock(ENET_PEER_TIMEOUT_MAXIMUM + 1000);
  EXPECT_TRUE(wait_until([&] { return disconnects == 1; }, "the timeout"));
  EXPECT_EQ(dialect.client_count(), 0u);
}

TEST_F(LegacyDialectTest, UnansweredAttemptHoldsItsPeerAsLongAsAModernOne) {
  dialect.attach(host);
  // Both send their CONNECT and never answer: the 1.2 client is never serviced, the 1.3 host
  // never again after its CONNECT left.
  LegacyClient silent(port, 4);
  silent.connect();
  ENetHost* modern_host = enet_host_create(nullptr, 1, 2, 0, 0);
  ASSERT_NE(modern_host, nullptr);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  ASSERT_NE(enet_host_connect(modern_host, &address, 2, 0), nullptr);
  enet_host_flush(modern_host);
  ASSERT_TRUE(wait_until([&] { return peers_in_use() == 2; }, "both attempts"));
  EXPECT_EQ(dialect.client_count(), 1u);
  ENetAddress modern_address{};
  enet_socket_get_address(modern_host->socket, &modern_address);
  const int modern_peer = host->peers[0].address.port == modern_address.port ? 0 : 1;
  const ENetPeer& modern_attempt = host->peers[modern_peer];
  const ENetPeer& legacy_attempt = host->peers[1 - modern_peer];

  // ENet resends each VERIFY_CONNECT on its doubling timer until the peer times out.
  std::uint32_t elapsed = 0;
  std::uint32_t legacy_held = 0;
  std::uint32_t modern_held = 0;
  while ((legacy_held == 0 || modern_held == 0) && elapsed < 2 * ENET_PEER_TIMEOUT_MAXIMUM) {
    advance_enet_clock(100);
    elapsed += 100;
    pump();
    if (legacy_held == 0 && legacy_attempt.state == ENET_PEER_STATE_DISCONNECTED)
      legacy_held = elapsed;
    if (modern_held == 0 && modern_attempt.state == ENET_PEER_STATE_DISCONNECTED)
      modern_held = elapsed;
  }
  EXPECT_GE(legacy_held, std::uint32_t{ENET_PEER_TIMEOUT_MINIMUM});
  EXPECT_EQ(legacy_held, modern_held);
  EXPECT_EQ(dialect.client_count(), 0u);
  EXPECT_EQ(peers_in_use(), 0u);
  EXPECT_EQ(connects, 0);
  enet_host_destroy(modern_host);
}

TEST_F(LegacyDialectTest, BurstFillsEveryPeerAndTheNextAttemptGetsNone) {
  dialect.attach(host);
  // Half of each dialect, all sent before the host reads any, and one 1.2 client too many.
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    if (i % 2 == 0) {
      new_legacy(0xB0000000 + i).connect();
    } else {
      modern.push_back(std::make_unique<EnetClient>(port));
    }
  }
  for (auto& client : modern) client->service();
  ASSERT_TRUE(wait_until([&] { return connects == static_cast<int>(kPeers); }, "every client"));
  LegacyClient& late = new_legacy(0xB1000000);
  late.connect();
  pump();  // Loopback delivers at once: the host has read the CONNECT and refused it.
  pump();
  EXPECT_EQ(dialect.client_count(), kPeers / 2);
  for (const auto& client : legacy) EXPECT_EQ(client->connected, client.get() != &late);
  for (const auto& client : modern) EXPECT_TRUE(client->connected);

  // A slot freed is the late client's once it asks again.
  enet_peer_disconnect(&host->peers[legacy.front()->peer_id], 0);
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }, "the disconnect"));
  late.connect();
  EXPECT_TRUE(wait_until([&] { return late.connected; }, "the late client"));
  expect_echo(late, text("in at last"));
}

TEST_F(LegacyDialectTest, FloodOfForgedConnectsHoldsNoMoreThanThePeersAndGivesThemBack) {
  dialect.attach(host);
  // Each from a port of its own, never answering; more than the host has peers.
  std::vector<std::unique_ptr<LegacyClient>> forged;
  for (std::uint32_t i = 0; i < 3 * kPeers; ++i) {
    forged.push_back(std::make_unique<LegacyClient>(port, 0xF0000000 + i));
    forged.back()->connect();
  }
  ASSERT_TRUE(wait_until([&] { return host->totalReceivedPackets >= 3 * kPeers; }, "the flood"));
  pump();
  EXPECT_EQ(dialect.client_count(), kPeers);
  EXPECT_EQ(peers_in_use(), kPeers);

  advance_enet_clock(ENET_PEER_TIMEOUT_MAXIMUM + 1000);
  ASSERT_TRUE(wait_until([&] { return peers_in_use() == 0; }, "the attempts' timeout"));
  EXPECT_EQ(dialect.client_count(), 0u);
  EnetClient& new_client = connect_modern();
  LegacyClient& old_client = connect_legacy(0x600D);
  expect_echo(old_client, text("served again"));
  new_client.send(text("me too"));
  EXPECT_TRUE(wait_until([&] { return !new_client.inbox.empty(); }, "the 1.3 echo"));
  EXPECT_EQ(connects, 2);
}

TEST_F(LegacyDialectTest, HostsBeyondAnyFixedCountAreEachServed) {
  // Each host carries its own adapter, so as many as the process likes serve 1.2 clients.
  constexpr int kHosts = 9;
  struct Served {
    ENetHost* host = nullptr;
    LegacyDialect dialect{kSeed};
    std::unique_ptr<LegacyClient> client;
  };
  std::vector<Served> served(kHosts);
  for (int i = 0; i < kHosts; ++i) {
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    served[i].host = enet_host_create(&address, 2, 2, 0, 0);
    ASSERT_NE(served[i].host, nullptr);
    served[i].dialect.attach(served[i].host);
    hook(served[i].host, served[i].dialect);
    ASSERT_TRUE(served[i].dialect.is_attached());
    enet_socket_get_address(served[i].host->socket, &address);
    served[i].client = std::make_unique<LegacyClient>(address.port, 0xAB000000 + i);
    served[i].client->connect();
  }
  auto all_connected = [&] {
    for (Served& s : served) {
      ENetEvent event;
      while (enet_host_service(s.host, &event, 0) > 0) {
      }
      s.dialect.sweep();
      s.client->service();
    }
    for (Served& s : served)
      if (!s.client->connected) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(all_connected, "a 1.2 client on every host"));
  for (Served& s : served) {
    s.dialect.detach();
    enet_host_destroy(s.host);
  }
}

TEST_F(LegacyDialectTest, MalformedDatagramsOfAConnectedClientChangeNothing) {
  dialect.attach(host);
  LegacyClient& client = connect_legacy(0xCAFE);
  LegacyClient& other = connect_legacy(0xBEEF);
  struct Case {
    std::string name;
    std::size_t at;  // Byte changed to `value`, or, with `cut`, the length kept.
    std::uint8_t value;
    bool cut;
  };
  std::vector<Case> cases = {
      {"wrong session", 3, 0xFF, false},
      {"another client's peer id", 5, static_cast<std::uint8_t>(other.peer_id), false},
      {"peer id out of range", 4, 0x81, false},
      {"no peer yet", 4, 0xFF, false},
      {"compressed flag", 4, 0xC0, false},
      {"unreliable fragment", 8, 0x8C, false},
      {"connect inside", 8, 0x82, false},
      {"verify connect inside", 8, 0x83, false},
      {"payload longer than the datagram", 13, 4, false},
  };
  const std::size_t whole = client.datagram(client.reliable_command(text("bad"))).size();
  for (std::size_t length = 0; length < whole; ++length) {
    cases.push_back({"cut to " + std::to_string(length), length, 0, true});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Made anew each time: "bad" takes the next sequence number, so had it got through, the good
    // message after it would be a repeat and never arrive.
    Bytes bad = client.datagram(client.reliable_command(text("bad")));
    if (c.cut) {
      bad.resize(c.at);
    } else {
      bad[c.at] = c.value;
    }
    if (c.name == "no peer yet") bad[5] = 0xFF;
    client.send_raw(bad);
    expect_echo(client, text("good " + std::to_string(i)));
    EXPECT_EQ(received.back(), text("good " + std::to_string(i)));
  }
  EXPECT_EQ(received.size(), cases.size());
  EXPECT_EQ(connects, 2);
  expect_echo(other, text("other unharmed"));
  LegacyClient& fresh = connect_legacy(0xF2E5);
  expect_echo(fresh, text("fresh"));
}

TEST_F(LegacyDialectTest, MalformedConnectsTakeNoSlot) {
  dialect.attach(host);
  LegacyClient& client = new_legacy(0xC0FFEE);
  const Bytes connect = client.connect_datagram();
  std::vector<Bytes> datagrams = client.truncated_connects();
  Bytes beyond_range = connect;
  beyond_range[12] = 0x0F;  // Client peer id 0xFFF does not fit 1.3.
  beyond_range[13] = 0xFF;
  datagrams.push_back(beyond_range);
  Bytes longer = connect;
  longer.push_back(0);
  datagrams.push_back(longer);
  for (const Bytes& datagram : datagrams) client.send_raw(datagram);
  // ENet takes the empty datagram for an empty socket and does not count it.
  ASSERT_TRUE(wait_until([&] { return host->totalReceivedPackets >= datagrams.size() - 1; },
                         "the malformed connects"));
  pump();
  EXPECT_EQ(peers_in_use(), 0u);
  EXPECT_EQ(dialect.client_count(), 0u);

  client.connect();
  EXPECT_TRUE(wait_until([&] { return client.connected && connects == 1; }, "a whole connect"));
  expect_echo(client, text("in"));
}

TEST_F(LegacyDialectTest, RepeatedConnectFromOneAddressTakesOneSlot) {
  dialect.attach(host);
  LegacyClient& client = new_legacy(0x5E55);
  client.connect();
  client.connect();
  Bytes other_session = client.connect_datagram();
  other_session[3] ^= 1;
  other_session[47] ^= 1;
  client.send_raw(other_session);
  ASSERT_TRUE(wait_until([&] { return client.connected && connects == 1; }, "the connect"));
  EXPECT_EQ(peers_in_use(), 1u);
  EXPECT_EQ(dialect.client_count(), 1u);
}

TEST_F(LegacyDialectTest, DetachGivesTheHostBackItsHooksAfterWhatItFlushed) {
  dialect.attach(host);
  LegacyClient& client = connect_legacy(0xD1E);
  enet_peer_disconnect_now(&host->peers[client.peer_id], 0);
  dialect.detach();
  EXPECT_FALSE(dialect.is_attached());
  EXPECT_EQ(host->checksum, nullptr);
  EXPECT_EQ(host->compressor.context, nullptr);
  EXPECT_TRUE(wait_until([&] { return client.disconnected; }, "the flushed disconnect"));
}

TEST_F(LegacyDialectTest, HostDestroyedFirstOrGivenAnotherCompressorReleasesTheAdapter) {
  dialect.attach(host);
  connect_legacy(0xD1F);
  // ENet lets go of the compressor that carries the adapter; the adapter lets go of the host.
  ASSERT_EQ(enet_host_compress_with_range_coder(host), 0);
  EXPECT_FALSE(dialect.is_attached());
  EXPECT_EQ(host->checksum, nullptr);

  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  ENetHost* other = enet_host_create(&address, 2, 2, 0, 0);
  ASSERT_NE(other, nullptr);
  LegacyDialect other_dialect{kSeed};
  other_dialect.attach(other);
  ASSERT_TRUE(other_dialect.is_attached());
  enet_host_destroy(other);
  EXPECT_FALSE(other_dialect.is_attached());
}

TEST_F(LegacyDialectTest, HostThatChecksumsIsLeftAlone) {
  host->checksum = enet_crc32;
  dialect.attach(host);
  EXPECT_FALSE(dialect.is_attached());
  EXPECT_EQ(host->compressor.context, nullptr);
}

}  // namespace
