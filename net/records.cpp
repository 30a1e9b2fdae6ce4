/*
 * Packs and unpacks the three fixed-length records the protocol carries, player, welcome and
 * replay, to and from ENet packets at the offsets below. Each create_packet gets a zero-filled
 * reliable packet of the record's message_length from ::create_packet and writes the code into
 * byte 0; each read_from reads the fields back from the same offsets. read_from checks no length,
 * so the packet must already hold message_length bytes; the message table's least lengths for
 * these three codes are exactly their message_length.
 */
#include "net/records.h"

#include <cstring>

#include "net/byte_order.h"
#include "net/protocol.h"

namespace {

// Where the fields of the records lie; the last one ends where the record does.
constexpr std::size_t kPlayerNameAt = 6;
constexpr std::size_t kWelcomeVersionsAt = 2;
constexpr std::size_t kReplayUpdateAt = 3;
constexpr std::size_t kReplayValueAt = 7;
// Each assert checks that the last field ends where the record does, so resizing a field without
// moving the offsets fails to compile; they fix WelcomeData's message_length at 2 + 12 = 14 and
// ReplayData's at 7 + 4 = 11.
static_assert(kPlayerNameAt + PlayerData::name_size == PlayerData::message_length);
static_assert(kWelcomeVersionsAt + 3 * sizeof(std::uint32_t) == WelcomeData::message_length);
static_assert(kReplayValueAt + sizeof(std::uint32_t) == ReplayData::message_length);

}  // namespace

// room starts at -1, NETWORK_NO_ROOM, and name() zeroes the buffer before set_name copies into it.
PlayerData::PlayerData(std::int8_t number, const char* name, std::int8_t option)
    : number(number), room(-1), status(0), ready(0), option(option), name() {
  set_name(name);
  // set_name never writes the last byte, so a fresh record terminates it here.
  this->name[name_size - 1] = '\0';
}

void PlayerData::set_name(const char* text) {
  // strncpy pads with NULs up to the bound, which is what the clients expect.
  std::strncpy(name, text, name_size - 1);
}

// All name_size bytes are copied as received, so a name from a peer may arrive without its NUL,
// unlike one the constructor made.
void PlayerData::read_from(const ENetPacket* packet) {
  const unsigned char* data = packet->data;
  number = static_cast<std::int8_t>(data[1]);
  room = static_cast<std::int8_t>(data[2]);
  status = static_cast<std::int8_t>(data[3]);
  ready = static_cast<std::int8_t>(data[4]);
  option = static_cast<std::int8_t>(data[5]);
  std::memcpy(name, data + kPlayerNameAt, name_size);
}

// Byte 0 is always SKELNET_PLAYER_DATA; the other bytes mirror read_from one for one.
ENetPacket* PlayerData::create_packet() const {
  ENetPacket* packet = ::create_packet(message_length);
  unsigned char* data = packet->data;
  data[0] = SKELNET_PLAYER_DATA;
  data[1] = static_cast<unsigned char>(number);
  data[2] = static_cast<unsigned char>(room);
  data[3] = static_cast<unsigned char>(status);
  data[4] = static_cast<unsigned char>(ready);
  data[5] = static_cast<unsigned char>(option);
  std::memcpy(data + kPlayerNameAt, name, name_size);
  return packet;
}

// Orders by number alone, so two records with one number are equivalent under < even when == finds
// them different.
bool PlayerData::operator<(const PlayerData& other) const { return number < other.number; }

bool PlayerData::operator==(const PlayerData& other) const {
  // strncmp stops at the first NUL, and at the 33rd byte for a name received unterminated.
  return number == other.number && room == other.room && status == other.status &&
         ready == other.ready && option == other.option &&
         std::strncmp(name, other.name, name_size) == 0;
}

bool PlayerData::operator!=(const PlayerData& other) const { return !(*this == other); }

void WelcomeData::read_from(const ENetPacket* packet) {
  protocol_version = get_u32(packet->data + kWelcomeVersionsAt);
  version = get_u32(packet->data + kWelcomeVersionsAt + 4);
  minimum_version = get_u32(packet->data + kWelcomeVersionsAt + 8);
}

ENetPacket* WelcomeData::create_packet() const {
  ENetPacket* packet = ::create_packet(message_length);
  packet->data[0] = SKELNET_WELCOME_DATA;
  packet->data[1] = 0;
  put_u32(packet->data + kWelcomeVersionsAt, protocol_version);
  put_u32(packet->data + kWelcomeVersionsAt + 4, version);
  put_u32(packet->data + kWelcomeVersionsAt + 8, minimum_version);
  return packet;
}

ReplayData::ReplayData(std::int8_t action) : player(0), action(action), update(0), value(0) {}

void ReplayData::read_from(const ENetPacket* packet) {
  player = static_cast<std::int8_t>(packet->data[1]);
  action = static_cast<std::int8_t>(packet->data[2]);
  // update and value are 32-bit numbers in network byte order, at bytes 3 to 6 and 7 to 10.
  update = get_u32(packet->data + kReplayUpdateAt);
  value = get_u32(packet->data + kReplayValueAt);
}

ENetPacket* ReplayData::create_packet() const {
  ENetPacket* packet = ::create_packet(message_length);
  packet->data[0] = SKELNET_REPLAY_DATA;
  packet->data[1] = static_cast<unsigned char>(player);
  packet->data[2] = static_cast<unsigned char>(action);
  put_u32(packet->data + kReplayUpdateAt, update);
  put_u32(packet->data + kReplayValueAt, value);
  return packet;
}
