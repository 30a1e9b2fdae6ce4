// The protocol's messages in one table: for each code its name, channel, who may send it, the
// least length the server needs of a client's message, and how the message reads as the server
// sends it. The server's length checks, the client library's decoding and the tools' names are
// all taken from here. Constant data; any thread.

#ifndef NET_MESSAGE_TABLE_H_
#define NET_MESSAGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <span>

// Who sends a code. A code only the server sends is ignored when a client sends it.
enum class Senders : std::uint8_t { kNobody, kClient, kServer, kBoth };

// How the fields of a message read, byte 0 being the code and byte 1 the sender or subject.
enum class Shape : std::uint8_t {
  kNone,     // Nothing to read; the server never sends it.
  kVersion,  // A 32-bit version in bytes 2 to 5.
  kCount,    // A 32-bit count in bytes 2 to 5.
  kAbout,    // Byte 1 names a player.
  kSignal,   // Code and sender alone.
  kNumber,   // Byte 2 is a player number.
  kRoom,     // Byte 2 is a room.
  kCounts,   // Bytes 2 on: the players in each room, room 0 first.
  kRecord,   // The player record.
  kMove,     // Byte 1 a player, byte 2 the room it moved into.
  kClear,    // Byte 1 a player, named again in byte 2 when the server shuts down.
  kText,     // Bytes 2 on: a text of the clients'.
  kLevel,    // Bytes 2 on: a level text ended by its NUL, the last byte.
  kOrder,    // Byte 2 the number of players n, then n bytes of their order.
  kReplay,   // The replay record.
};

struct MessageKind {
  std::uint8_t code;
  const char* name;  // The code's name without its prefix: "ROOM_DATA".
  std::uint8_t channel;
  Senders senders;
  // What a client's message of this code must hold before any of its fields is read.
  std::size_t least_length;
  // The lengths of the message as the server sends it, and how it reads.
  Shape shape;
  std::size_t sent_least;
  std::size_t sent_most;
};

// Every code the protocol defines, in the order of their codes.
std::span<const MessageKind> message_kinds();

// The row of `code`; null for a code the protocol does not define.
const MessageKind* message_kind(std::uint8_t code);

#endif  // NET_MESSAGE_TABLE_H_
