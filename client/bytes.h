// Messages and datagrams as plain byte vectors, and appending big-endian fields to them.

#ifndef CLIENT_BYTES_H_
#define CLIENT_BYTES_H_

#include <cstdint>
#include <vector>

#include "net/byte_order.h"

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& bytes, std::uint16_t value) {
  std::uint8_t field[2];
  put_u16(field, value);
  bytes.insert(bytes.end(), field, field + 2);
}

inline void put_u32(Bytes& bytes, std::uint32_t value) {
  std::uint8_t field[4];
  put_u32(field, value);
  bytes.insert(bytes.end(), field, field + 4);
}

#endif  // CLIENT_BYTES_H_
