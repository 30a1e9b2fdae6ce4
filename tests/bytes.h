// Bytes for tests: messages and datagrams as plain vectors, and their big-endian fields.

#ifndef TESTS_BYTES_H_
#define TESTS_BYTES_H_

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

inline void put_u32(Bytes& bytes, std::uint32_t value) {
  put_u16(bytes, static_cast<std::uint16_t>(value >> 16));
  put_u16(bytes, static_cast<std::uint16_t>(value));
}

#endif  // TESTS_BYTES_H_
