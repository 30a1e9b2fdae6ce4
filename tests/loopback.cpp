/*
 * Provides the loopback test kit: test clients built on ENet hosts, byte builders for client
 * messages, readable descriptions of server messages, and the Loopback fixture that drives one
 * in-process server. Everything is single-threaded: the fixture's pump() runs one server pass and
 * then services every client, and each wait loops on pump() until a condition holds or kWaitBound
 * passes. Clients only fill their inbox during service(), so tests see new messages only through
 * wait_until(), next(), sync() or drain(). The intercept hook reads raw datagrams before ENet
 * does, and it needs record_wire() to have stored the client pointer in the single peer.
 */
#include "tests/loopback.h"

#include <chrono>
#include <sstream>
#include <string>

#include "net/protocol.h"
#include "server/rules.h"

namespace {

// Generous, since the sanitizer build is slow; it only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(10);

// Binds a throwaway datagram socket to port 0 so the system picks a port, reads the port back and
// closes the socket; nothing holds the port afterwards, which is why Loopback retries.
std::uint16_t free_udp_port() {
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = 0;
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  enet_socket_bind(socket, &address);
  enet_socket_get_address(socket, &address);
  enet_socket_destroy(socket);
  return address.port;
}

// Constructed as a function-local static in the Loopback constructor, so enet_initialize runs once
// per process however many fixtures are built.
struct EnetOnce {
  EnetOnce() { enet_initialize(); }
};

}  // namespace

TestClient::TestClient(std::uint16_t port, std::size_t channels) {
  // One peer slot, so the server connection is always host->peers[0]; if host creation fails, peer
  // stays null and service() does nothing.
  host = enet_host_create(nullptr, 1, channels, 0, 0);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  peer = host ? enet_host_connect(host, &address, channels, 0) : nullptr;
}

TestClient::~TestClient() {
  if (host) enet_host_destroy(host);
}

void TestClient::send(const Bytes& bytes, std::uint8_t channel) {
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  // When enet_peer_send succeeds the packet belongs to ENet; on failure nothing owns it, so it is
  // destroyed here.
  if (enet_peer_send(peer, channel, packet) < 0) enet_packet_destroy(packet);
}

void TestClient::service() {
  if (!host) return;
  ENetEvent event;
  // A timeout of 0 makes the loop drain only the events already queued and return without
  // blocking.
  while (enet_host_service(host, &event, 0) > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        connected = true;
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        connected = false;
        disconnected = true;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        // The payload is copied into the inbox before the packet is destroyed, so inbox entries
        // never point into ENet memory.
        inbox.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
}

void TestClient::record_wire() {
  // intercept is static and recovers the client from this pointer, so this assignment must come
  // before any datagram reaches the hook.
  peer->data = this;
  host->intercept = &TestClient::intercept;
}

int TestClient::intercept(ENetHost* host, ENetEvent*) {
  // peers[0] is the single peer created in the constructor.
  auto* self = static_cast<TestClient*>(host->peers[0].data);
  const std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  // Reads a big-endian 16-bit word and yields 0 past the end; bytes 0x01 0x02 at `at` give 258.
  auto u16 = [&](std::size_t at) { return at + 2 <= length ? (data[at] << 8) | data[at + 1] : 0; };
  // Header: the peer word, then the sent time when its top bit says so.
  std::size_t at = (u16(0) & 0x8000) ? 4 : 2;
  // Each command needs at least a 4-byte header; a shorter tail ends the scan.
  while (at + 4 <= length) {
    const int command = data[at] & 0x0F;
    std::size_t size = 0;
    switch (command) {
      case 1:
        size = 8;
        break;  // acknowledge
      case 2:
        size = 48;
        break;  // connect
      case 3:
        size = 44;
        break;  // verify connect
      case 4:
        size = 8;
        break;  // disconnect
      case 5:
        size = 4;
        break;  // ping
      case 6:
        size = 6 + u16(at + 4);
        break;  // reliable
      case 7:
      case 9:
        // These commands carry their length word at offset 6 instead.
        size = 8 + u16(at + 6);
        break;
      case 8:
      case 12:
        size = 24 + u16(at + 6);
        break;
      case 10:
        size = 12;
        break;
      case 11:
        size = 16;
        break;
      default:
        // An unknown command stops the scan, but returning 0 still lets ENet process the datagram.
        return 0;
    }
    // A command claiming more bytes than the datagram holds ends the scan without recording it.
    if (at + size > length) break;
    if (command == 6) self->wire.emplace_back(data + at + 6, data + at + size);
    if (command == 4) self->wire.push_back({0xFF});
    at += size;
  }
  return 0;  // ENet still reads the datagram as usual.
}

void TestClient::disconnect() { enet_peer_disconnect(peer, 0); }

namespace {

// Starts a message with its code and player byte. Built by push_back into reserved room: GCC 12
// at -O3 warns falsely about vectors that grow from an initializer list.
Bytes start_message(std::uint8_t code, int player, std::size_t length) {
  // Reserving the final length up front means later push_back and put_u32 calls do not reallocate
  // for correctly sized messages.
  Bytes bytes;
  bytes.reserve(length);
  bytes.push_back(code);
  bytes.push_back(static_cast<std::uint8_t>(player));
  return bytes;
}

void put_text(Bytes& bytes, const std::string& text) {
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
}

}  // namespace

Bytes welcome_data(std::uint32_t protocol_version, std::uint32_t version,
                   std::uint32_t minimum_version) {
  Bytes bytes = start_message(SKELNET_WELCOME_DATA, 0, WelcomeData::message_length);
  put_u32(bytes, protocol_version);
  put_u32(bytes, version);
  put_u32(bytes, minimum_version);
  return bytes;
}

Bytes player_data(int number, int room, int ready, const std::string& name, int status,
                  int option) {
  // Layout: code, player number, then room, status, ready and option bytes, then the name.
  Bytes bytes = start_message(SKELNET_PLAYER_DATA, number, PlayerData::message_length);
  for (int field : {room, status, ready, option}) bytes.push_back(static_cast<std::uint8_t>(field));
  // The name is cut to name_size - 1 bytes, and the resize below pads the rest of the fixed-length
  // message with zeros.
  put_text(bytes, name.substr(0, PlayerData::name_size - 1));
  bytes.resize(PlayerData::message_length, 0);
  return bytes;
}

Bytes room_change(int number, int room) {
  Bytes bytes = start_message(SKELNET_ROOM_CHANGE, number, 3);
  bytes.push_back(static_cast<std::uint8_t>(room));
  return bytes;
}

Bytes room_create(int number) { return start_message(SKELNET_ROOM_CREATE, number, 2); }

Bytes chat(int number, const std::string& text) {
  Bytes bytes = start_message(SKELNET_CHAT_MESSAGE, number, 2 + text.size());
  put_text(bytes, text);
  return bytes;
}

Bytes level_file(int number, const std::string& text) {
  Bytes bytes = start_message(SKELNET_LEVEL_FILE, number, 3 + text.size());
  put_text(bytes, text);
  // The trailing NUL is what describe() checks for in level messages.
  bytes.push_back(0);
  return bytes;
}

Bytes replay_data(int player, int action, std::uint32_t update, std::uint32_t value) {
  Bytes bytes = start_message(SKELNET_REPLAY_DATA, player, ReplayData::message_length);
  bytes.push_back(static_cast<std::uint8_t>(action));
  put_u32(bytes, update);
  put_u32(bytes, value);
  return bytes;
}

Bytes u32_message(std::uint8_t code, std::uint32_t value) {
  // The player byte is fixed at 127, making a 6-byte message: code, 127, then four bytes of value.
  Bytes bytes = start_message(code, 127, 6);
  put_u32(bytes, value);
  return bytes;
}

std::string describe(const Bytes& message) {
  if (message.empty()) return "empty";
  const std::size_t n = message.size();
  std::ostringstream text;
  // Bytes are read as signed, so a stored 255 prints as -1.
  auto byte = [&](std::size_t at) { return int{static_cast<std::int8_t>(message[at])}; };
  switch (message[0]) {
    case SKELNET_ROOM_CHANGE:
      // A message whose length or player byte does not fit its code breaks out of the switch and
      // is printed in the raw "code ..." form.
      if (n != 3 || message[1] != 127) break;
      text << "room change " << byte(2);
      return text.str();
    case SKELNET_PLAYER_DATA:
    case SKELNET_PLAYER_BEFORE:
      if (n != PlayerData::message_length) break;
      text << (message[0] == SKELNET_PLAYER_DATA ? "player data " : "player before ") << byte(1)
           << " room " << byte(2) << " ready " << byte(4);
      return text.str();
    case SKELNET_PLAYER_OUT_TO:
      if (n != 3) break;
      text << "out to " << byte(1) << " " << byte(2);
      return text.str();
    case SKELNET_PLAYER_CLEAR:
      if (n != 2) break;
      text << "clear " << byte(1);
      return text.str();
    case SKELNET_LEVEL_FILE:
      if (n < 3 || message.back() != 0) break;
      text << "level '";
      // Prints bytes 2 through n-2, leaving out the trailing NUL; a 3-byte message prints an empty
      // text.
      for (std::size_t at = 2; at + 1 < n; ++at) text << static_cast<char>(message[at]);
      text << "' from " << byte(1);
      return text.str();
    case SKELNET_ROOM_DATA:
      if (n != SKELNET_ROOM_DATA_LENGTH || message[1] != 127) break;
      text << "room data";
      // Only non-zero entries are listed, each with its index counted from byte 2, so bytes
      // {0,1,0,2} after the header print " 1:1 3:2".
      for (std::size_t room = 0; room + 2 < n; ++room)
        if (message[room + 2] != 0) text << " " << room << ":" << int{message[room + 2]};
      return text.str();
  }
  text << "code";
  for (std::uint8_t b : message) text << " " << int{b};
  return text.str();
}

std::vector<std::string> describe(const std::vector<Bytes>& messages) {
  std::vector<std::string> texts;
  for (const Bytes& message : messages) texts.push_back(describe(message));
  return texts;
}

Loopback::Loopback() {
  static EnetOnce enet_once;
  // Another process may take the port between the probe and the bind: try again.
  for (int attempt = 0; attempt < 20 && !(server && server->is_open()); ++attempt) {
    port = free_udp_port();
    server = std::make_unique<NetServer>(true, port, NETWORK_UPDATES_PER_SECOND, &ticks, log);
  }
  EXPECT_TRUE(server->is_open()) << "no free loopback port for the server";
}

Loopback::~Loopback() {
  // Members are destroyed in reverse declaration order, which would take the clients before the
  // server; resetting the server first destroys it while the client hosts still exist.
  server.reset();
  clients.clear();
}

void Loopback::pump() {
  if (server) server->calculate();
  for (auto& client : clients) client->service();
}

::testing::AssertionResult Loopback::wait_until(const std::function<bool()>& done,
                                                const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  // The condition is checked before each pump, so a condition that already holds returns at once
  // without pumping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "timed out waiting for " << what;
    pump();
  }
  return ::testing::AssertionSuccess();
}

TestClient& Loopback::connect() {
  clients.push_back(std::make_unique<TestClient>(port));
  TestClient& client = *clients.back();
  EXPECT_TRUE(wait_until([&] { return client.connected && !client.inbox.empty(); },
                         "connection and welcome"));
  // The welcome the server sends on connection is dropped so later reads start with answers to the
  // test's own messages.
  if (!client.inbox.empty()) client.inbox.pop_front();
  return client;
}

void Loopback::handshake(TestClient& client, std::uint32_t version) {
  client.send(welcome_data(NETWORK_PROTOCOL_VERSION, version, 0));
  Bytes assign = next_with_code(client, SKELNET_ASSIGN_NUMBER);
  // A 3-byte assignment carries the number in its last byte; any other size leaves number at -1.
  if (assign.size() == 3) client.number = assign[2];
}

TestClient& Loopback::join() {
  TestClient& client = connect();
  handshake(client);
  client.send(player_data(client.number, 255, 0));
  // The move into the lobby ends with the room populations.
  EXPECT_TRUE(wait_until(
      [&] { return !client.inbox.empty() && client.inbox.back()[0] == SKELNET_ROOM_DATA; },
      "lobby entry"));
  client.inbox.clear();
  return client;
}

Bytes Loopback::next(TestClient& client) {
  // A timeout yields an empty Bytes rather than throwing, so callers must check for empty before
  // reading byte 0.
  if (!wait_until([&] { return !client.inbox.empty(); }, "a message")) return {};
  Bytes bytes = client.inbox.front();
  client.inbox.pop_front();
  return bytes;
}

Bytes Loopback::next_with_code(TestClient& client, std::uint8_t code) {
  Bytes bytes = next(client);
  EXPECT_FALSE(bytes.empty()) << "expected code " << int{code};
  if (!bytes.empty()) {
    EXPECT_EQ(int{bytes[0]}, int{code});
  }
  return bytes;
}

std::vector<std::vector<Bytes>> Loopback::sync(const std::vector<TestClient*>& room) {
  // The counter is shared by every fixture in the process, so each sync's chat text differs from
  // all earlier ones.
  static int serial = 0;
  // The room must be non-empty; the first client speaks and must also receive its own echo before
  // the wait ends.
  TestClient& speaker = *room.front();
  const Bytes marker = chat(speaker.number, "sync " + std::to_string(++serial));
  speaker.send(marker);
  auto has_marker = [&](const TestClient* client) {
    for (const Bytes& bytes : client->inbox)
      if (bytes == marker) return true;
    return false;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        for (const TestClient* client : room)
          if (!has_marker(client)) return false;
        return true;
      },
      "the sync echo"));
  std::vector<std::vector<Bytes>> before;
  for (TestClient* client : room) {
    before.emplace_back();
    // Each inbox is consumed up to and including the marker; anything that arrived after the
    // marker stays queued.
    while (!client->inbox.empty()) {
      Bytes bytes = client->inbox.front();
      client->inbox.pop_front();
      if (bytes == marker) break;
      before.back().push_back(bytes);
    }
  }
  return before;
}

void Loopback::drain(const std::vector<TestClient*>& room) {
  sync(room);
  // Also throws away messages that arrived after the marker, unlike sync().
  for (TestClient* client : room) client->inbox.clear();
}

std::vector<std::string> Loopback::take_log() {
  const std::string all = log.str();
  std::vector<std::string> lines;
  // log_read is an offset into the whole log text; a last line without its newline is left for a
  // later call, so "a\nb" yields {"a"} and sets log_read to 2.
  std::size_t start = log_read;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  log_read = start;
  return lines;
}

void Loopback::stop_server() { server.reset(); }
