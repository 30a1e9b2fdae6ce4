// Plain records that are at once server state and message bodies: a player's description, a
// client's versions and one replay action. Values; copied freely; main thread only.
//
// Single-byte fields are signed: 255 on the wire reads as -1 and means "none".
// read_from() trusts the packet to be long enough; callers check message_is_complete() first.

#ifndef NET_RECORDS_H_
#define NET_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include <enet/enet.h>

// One player's description; the body of SKELNET_PLAYER_DATA and SKELNET_PLAYER_BEFORE.
// Layout: code, number, room, status, ready, option, 33 name bytes: 39 bytes.
class PlayerData {
 public:
  static constexpr std::size_t name_size = 33;
  static constexpr std::size_t message_length = 6 + name_size;

  // Room 255, status 0, ready 0; the name cut to 32 characters and always terminated.
  PlayerData(std::int8_t number, const char* name, std::int8_t option);
  PlayerData(const PlayerData&) = default;
  PlayerData& operator=(const PlayerData&) = default;

  // Copies at most 32 characters, NUL-padded to the 32nd byte; the 33rd byte is left alone.
  void set_name(const char* text);

  // Takes bytes 1 to 38 as they are; the name need not be terminated.
  // Requires: at least 39 bytes.
  void read_from(const ENetPacket* packet);

  // A new reliable 39-byte SKELNET_PLAYER_DATA carrying all 33 name bytes. Caller owns it.
  ENetPacket* create_packet() const;

  // Orders by number as a signed byte, so an empty entry (-1) comes first.
  bool operator<(const PlayerData& other) const;
  // Fields byte for byte, names as texts up to their first NUL (within the 33 bytes).
  bool operator==(const PlayerData& other) const;
  bool operator!=(const PlayerData& other) const;

  std::int8_t number;  // Peer index 0 to 126; -1: empty entry.
  std::int8_t room;    // 0 to 126; -1: in no room.
  std::int8_t status;  // The client's; carried unchanged.
  std::int8_t ready;   // 0: not ready; anything else: ready.
  std::int8_t option;  // The client's; carried unchanged.
  char name[name_size];
};

// The versions a client states in its SKELNET_WELCOME_DATA (14 bytes).
struct WelcomeData {
  static constexpr std::size_t message_length = 14;

  // Reads bytes 2 to 13. Requires: at least 14 bytes.
  void read_from(const ENetPacket* packet);
  // A new reliable 14-byte SKELNET_WELCOME_DATA with byte 1 set to 0. Caller owns it.
  ENetPacket* create_packet() const;

  std::uint32_t protocol_version;
  std::uint32_t version;
  std::uint32_t minimum_version;
};

// One replay action, the body of SKELNET_REPLAY_DATA (11 bytes). The server never interprets it.
class ReplayData {
 public:
  static constexpr std::size_t message_length = 11;

  explicit ReplayData(std::int8_t action);
  ReplayData(const ReplayData&) = default;
  ReplayData& operator=(const ReplayData&) = default;

  // Reads bytes 1 to 10. Requires: at least 11 bytes.
  void read_from(const ENetPacket* packet);
  // A new reliable 11-byte SKELNET_REPLAY_DATA. Caller owns it.
  ENetPacket* create_packet() const;

  std::int8_t player;
  std::int8_t action;
  std::uint32_t update;
  std::uint32_t value;
};

#endif  // NET_RECORDS_H_
