// 32-bit numbers in the byte order of the wire: most significant byte first, at any offset.

#ifndef BENCH_BYTES_H_
#define BENCH_BYTES_H_

#include <cstdint>

inline void put_u32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

// Requires: four readable bytes.
inline std::uint32_t get_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

#endif  // BENCH_BYTES_H_
