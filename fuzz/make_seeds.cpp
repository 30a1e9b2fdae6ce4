// Writes the seed inputs of the two fuzz targets: well-formed sessions that reach every message
// code, so that fuzzing starts from deep inside the server rather than from its first checks.
// Usage: make_seeds SERVER_DIR LEGACY_DIR

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "client/legacy_client.h"
#include "net/protocol.h"
#include "net/records.h"

namespace {

Bytes bytes_of(ENetPacket* packet) {
  Bytes bytes(packet->data, packet->data + packet->dataLength);
  enet_packet_destroy(packet);
  return bytes;
}

Bytes welcome() {
  WelcomeData data{NETWORK_PROTOCOL_VERSION, 2009110100, 2009110100};
  return bytes_of(data.create_packet());
}

Bytes record(int number, int room, int ready) {
  PlayerData player(static_cast<std::int8_t>(number), "seed", 0);
  player.room = static_cast<std::int8_t>(room);
  player.ready = static_cast<std::int8_t>(ready);
  return bytes_of(player.create_packet());
}

Bytes replay(int number) {
  ReplayData action(3);
  action.player = static_cast<std::int8_t>(number);
  action.update = 12;
  action.value = 34;
  return bytes_of(action.create_packet());
}

Bytes text_message(std::uint8_t code, int number, const std::string& text) {
  Bytes bytes{code, static_cast<std::uint8_t>(number)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Every message a client sends, from player `number`.
std::vector<Bytes> every_message(int number) {
  const auto n = static_cast<std::uint8_t>(number);
  return {welcome(),
          {SKELNET_ROOM_CREATE, n},
          {SKELNET_ROOM_CHANGE, n, 0},
          record(number, 0, 1),
          text_message(SKELNET_CHAT_MESSAGE, number, "hello"),
          text_message(SKELNET_LEVEL_FILE, number, "level text"),
          {SKELNET_GAME_END, n},
          replay(number),
          {SKELNET_NOTHING},
          {SKELNET_DISCON_SILENT, n}};
}

// Server target records.
class EventSeed {
 public:
  EventSeed& connect(int slot) { return op(0).byte(slot); }
  EventSeed& disconnect(int slot) { return op(1).byte(slot); }
  EventSeed& message(int slot, const Bytes& message) {
    op(2).byte(slot).byte(static_cast<int>(message.size()));
    bytes.insert(bytes.end(), message.begin(), message.end());
    return *this;
  }
  EventSeed& ticks(int step) { return op(3).byte(step); }
  // Connected, numbered and in the lobby.
  EventSeed& join(int slot) {
    return connect(slot).message(slot, welcome()).message(slot, record(slot, 255, 0));
  }
  Bytes bytes;

 private:
  EventSeed& op(int code) { return byte(code); }
  EventSeed& byte(int value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
};

// Legacy target records: datagrams from source 0 and time jumps.
class DatagramSeed {
 public:
  DatagramSeed& datagram(const Bytes& datagram) {
    bytes.push_back(0);
    bytes.push_back(static_cast<std::uint8_t>(datagram.size()));
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    return *this;
  }
  DatagramSeed& wait(int quarters) {
    bytes.push_back(static_cast<std::uint8_t>(0x80 + quarters));
    return *this;
  }
  Bytes bytes;
};

bool write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// An acknowledgement of the reliable command `sequence` on `channel`, as a 1.2 client sends it.
Bytes acknowledgement(std::uint8_t channel, std::uint16_t sequence) {
  const auto high = static_cast<std::uint8_t>(sequence >> 8);
  const auto low = static_cast<std::uint8_t>(sequence);
  return {1, channel, 0, 0, high, low, 0, 0};
}

// A reliable command whose sequence number is set by hand.
Bytes reliable(const LegacyClient& client, const Bytes& message, std::uint16_t sequence) {
  Bytes command = client.reliable_command(message);
  command[2] = static_cast<std::uint8_t>(sequence >> 8);
  command[3] = static_cast<std::uint8_t>(sequence);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || enet_initialize() != 0) {
    std::fprintf(stderr, "usage: make_seeds SERVER_DIR LEGACY_DIR\n");
    return 2;
  }
  const std::string server_dir = argv[1];
  const std::string legacy_dir = argv[2];
  bool ok = true;

  // One seed per message code, from a player standing in the lobby, then from one in a room.
  const std::vector<Bytes> messages = every_message(0);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EventSeed lobby;
    lobby.join(0).join(1).message(0, messages[i]).ticks(3).disconnect(0);
    ok &= write(server_dir + "/lobby-" + std::to_string(i), lobby.bytes);
    EventSeed room;
    room.join(0)
        .join(1)
        .message(0, {SKELNET_ROOM_CREATE, 0})
        .message(1, {SKELNET_ROOM_CHANGE, 1, 1});
    room.message(0, messages[i]).ticks(3).disconnect(1);
    ok &= write(server_dir + "/room-" + std::to_string(i), room.bytes);
  }
  // A whole game: two players ready in room 1, actions, updates across the counter's wrap.
  EventSeed game;
  game.join(0).join(1).message(0, {SKELNET_ROOM_CREATE, 0}).message(1, {SKELNET_ROOM_CHANGE, 1, 1});
  game.message(0, record(0, 1, 1)).message(1, record(1, 1, 1)).message(0, replay(0));
  game.ticks(3).ticks(200).ticks(3).message(1, {SKELNET_GAME_END, 1}).disconnect(0).disconnect(1);
  ok &= write(server_dir + "/game", game.bytes);

  // A 1.2 client that connects, acknowledges the answer and sends every message; another that
  // connects and then goes quiet until it expires.
  LegacyClient client(0, 0x5EED);
  client.peer_id = 0;
  DatagramSeed session;
  session.datagram(client.connect_datagram()).datagram(client.datagram(acknowledgement(0xFF, 1)));
  std::uint16_t sequence = 1;
  for (const Bytes& message : every_message(0)) {
    session.datagram(client.datagram(reliable(client, message, sequence++)));
  }
  const Bytes disconnect = {4 | 0x80, 0xFF, 0, 2, 0, 0, 0, 0};
  session.datagram(client.datagram(disconnect));
  ok &= write(legacy_dir + "/session", session.bytes);
  DatagramSeed silent;
  silent.datagram(client.connect_datagram()).wait(24).wait(100);
  ok &= write(legacy_dir + "/silent", silent.bytes);

  enet_deinitialize();
  return ok ? 0 : 1;
}
