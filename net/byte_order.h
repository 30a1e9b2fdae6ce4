// Numbers in the byte order of the wire: most significant byte first, at any offset, aligned or
// not. Both dialects and every message field use these.

#ifndef NET_BYTE_ORDER_H_
#define NET_BYTE_ORDER_H_

#include <cstdint>

// Requires: two readable bytes.
inline std::uint16_t get_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Requires: four readable bytes.
inline std::uint32_t get_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Requires: two writable bytes.
inline void put_u16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
}

// Requires: four writable bytes.
inline void put_u32(std::uint8_t* bytes, std::uint32_t value) {
  put_u16(bytes, static_cast<std::uint16_t>(value >> 16));
  put_u16(bytes + 2, static_cast<std::uint16_t>(value));
}

#endif  // NET_BYTE_ORDER_H_
