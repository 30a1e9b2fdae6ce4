// The message protocol shared by the server and the game's clients: constants, message codes,
// the least length of each received message, and the packet helpers.
//
// A message is exactly one ENet packet: byte 0 is its code, byte 1 a player number where the
// message has one (127 for the server itself, 255 for none). 32-bit numbers travel in network
// byte order at whatever offset their layout gives, aligned or not. There is no length field.
// Every packet the server makes is reliable and goes on SKELNET_CHANNEL_MAIN.

#ifndef NET_PROTOCOL_H_
#define NET_PROTOCOL_H_

#include <cstddef>
#include <cstdint>

#include <enet/enet.h>

constexpr std::uint32_t NETWORK_PROTOCOL_VERSION = 1;
constexpr std::uint32_t NETWORK_TEXT_LENGTH = 300;  // Not enforced by the server.
constexpr std::int32_t NETWORK_PLAYERS_MAX = 127;   // Peer slots; players are 0 to 126.
constexpr std::int32_t NETWORK_ROOMS_MAX = 127;     // Rooms 0 to 126; room 0 is the lobby.
constexpr std::int32_t NETWORK_UPDATES_PER_SECOND = 15;
constexpr std::uint16_t NETWORK_PORT = 22934;
// Byte 1 of what the server sends in its own name; never a player.
constexpr std::int8_t NETWORK_SERVER_NUMBER = 127;
// A player's room when it stands in none; 255 on the wire.
constexpr std::int8_t NETWORK_NO_ROOM = -1;

constexpr std::uint8_t SKELNET_CHANNEL_MAIN = 0;
constexpr std::uint8_t SKELNET_CHANNEL_REPLAY = 0;
constexpr std::uint8_t SKELNET_CHANNEL_CHAT = 1;
constexpr std::uint32_t SKELNET_CHANNEL_MAX = 2;

// Message codes. Codes the server only sends are ignored when a client sends them.
constexpr std::uint8_t SKELNET_NOTHING = 0;
constexpr std::uint8_t SKELNET_DISCON_SILENT = 1;
constexpr std::uint8_t SKELNET_WELCOME_DATA = 2;
constexpr std::uint8_t SKELNET_YOU_TOO_OLD = 3;
constexpr std::uint8_t SKELNET_YOU_TOO_NEW = 4;
constexpr std::uint8_t SKELNET_SOMEONE_OLD = 5;
constexpr std::uint8_t SKELNET_SOMEONE_NEW = 6;
constexpr std::uint8_t SKELNET_RECHECK = 7;
constexpr std::uint8_t SKELNET_ASSIGN_NUMBER = 10;
constexpr std::uint8_t SKELNET_ROOM_DATA = 11;
constexpr std::uint8_t SKELNET_ROOM_CHANGE = 12;
constexpr std::uint8_t SKELNET_ROOM_CREATE = 13;
constexpr std::uint8_t SKELNET_PLAYER_DATA = 20;
constexpr std::uint8_t SKELNET_PLAYER_BEFORE = 21;
constexpr std::uint8_t SKELNET_PLAYER_OUT_TO = 22;
constexpr std::uint8_t SKELNET_PLAYER_CLEAR = 23;
constexpr std::uint8_t SKELNET_CHAT_MESSAGE = 30;
constexpr std::uint8_t SKELNET_LEVEL_FILE = 31;
constexpr std::uint8_t SKELNET_GAME_START = 40;
constexpr std::uint8_t SKELNET_GAME_END = 41;
constexpr std::uint8_t SKELNET_REPLAY_DATA = 42;
constexpr std::uint8_t SKELNET_UPDATES = 43;

// Room 0 counts plus code and sender byte.
constexpr std::size_t SKELNET_ROOM_DATA_LENGTH = NETWORK_ROOMS_MAX + 2;

// The least length a received message of this code must have before any of its fields is read,
// from the table of messages; 1 for a code the protocol does not define.
std::size_t least_length(std::uint8_t code);

// True when every byte that the server reads of this received message is inside it: at least
// least_length() of its code, and for a level file a NUL that ends the text inside the message.
// An empty packet is never complete.
bool message_is_complete(const ENetPacket* packet);

// A new reliable packet of `length` bytes whose contents are the caller's to fill.
// The caller owns it until it is sent or handed to a broadcast.
ENetPacket* create_packet(unsigned int length);

// A new reliable message: `code`, `sender`, then `body_length` bytes copied from `body`, or
// zeros for the caller to fill when `body` is null. The caller owns it.
ENetPacket* create_message(std::uint8_t code, std::int8_t sender, std::size_t body_length = 0,
                           const void* body = nullptr);

// A new reliable 6-byte message: `code`, `sender`, then `value` in network byte order.
// The caller owns it.
ENetPacket* create_uint32_message(std::uint8_t code, std::int8_t sender, std::uint32_t value);

#endif  // NET_PROTOCOL_H_
