#include "net/protocol.h"

#include <cstring>

#include "net/byte_order.h"
#include "net/message_table.h"

std::size_t least_length(std::uint8_t code) {
  const MessageKind* kind = message_kind(code);
  return kind == nullptr ? 1 : kind->least_length;
}

bool message_is_complete(const ENetPacket* packet) {
  if (packet == nullptr || packet->dataLength == 0) return false;
  const std::uint8_t code = packet->data[0];
  if (packet->dataLength < least_length(code)) return false;
  const MessageKind* kind = message_kind(code);
  if (kind == nullptr || kind->shape != Shape::kLevel) return true;
  // The level text is read up to its NUL, so the NUL must lie inside the message.
  return std::memchr(packet->data + 2, 0, packet->dataLength - 2) != nullptr;
}

ENetPacket* create_packet(unsigned int length) {
  ENetPacket* packet = enet_packet_create(nullptr, length, ENET_PACKET_FLAG_RELIABLE);
  // ENet leaves new data uninitialised; a byte the caller forgets must not leak heap contents.
  // ENet gives a zero-length packet no buffer at all.
  if (length > 0) std::memset(packet->data, 0, length);
  return packet;
}

ENetPacket* create_message(std::uint8_t code, std::int8_t sender, std::size_t body_length,
                           const void* body) {
  ENetPacket* packet = create_packet(static_cast<unsigned int>(2 + body_length));
  packet->data[0] = code;
  packet->data[1] = static_cast<std::uint8_t>(sender);
  if (body != nullptr && body_length > 0) std::memcpy(packet->data + 2, body, body_length);
  return packet;
}

ENetPacket* create_uint32_message(std::uint8_t code, std::int8_t sender, std::uint32_t value) {
  ENetPacket* packet = create_message(code, sender, 4);
  put_u32(packet->data + 2, value);
  return packet;
}
