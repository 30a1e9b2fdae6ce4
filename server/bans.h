// Banned address ranges, IPv4 as ENet serves. A value owned by the server, which asks it at every
// CONNECT; the operator's tools change it and keep it on disk. No clock of its own: an entry's end
// is a wall-clock time that the owner of the clock expires.

#ifndef SERVER_BANS_H_
#define SERVER_BANS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An address and the length of its prefix; the bits past the prefix are zero.
struct AddressRange {
  std::uint32_t address = 0;  // Host byte order.
  int prefix = 32;            // 0 to 32.

  bool operator==(const AddressRange&) const = default;
  bool covers(std::uint32_t host_order) const;
};

// "ADDRESS" or "ADDRESS/PREFIX", dotted IPv4; the bits past the prefix are cleared. Nothing for
// anything else.
std::optional<AddressRange> parse_range(std::string_view text);
// "ADDRESS/PREFIX", or "ADDRESS" for a single address.
std::string format_range(const AddressRange& range);
// A dotted address from ENet's byte order.
std::string format_address(std::uint32_t enet_order);

struct Ban {
  AddressRange range;
  std::int64_t until = 0;  // Seconds since the epoch; 0: forever.

  bool operator==(const Ban&) const = default;
};

class BanList {
 public:
  // Adds the ban, or replaces the one on the same range.
  void add(const Ban& ban);
  // False when no ban has that range.
  bool remove(const AddressRange& range);
  // Takes out the bans whose end is at or before `now`; true when any went.
  bool expire(std::int64_t now);
  // Whether an address in ENet's byte order is banned.
  bool covers(std::uint32_t enet_order) const;
  const std::vector<Ban>& entries() const { return bans; }

  bool operator==(const BanList&) const = default;

 private:
  std::vector<Ban> bans;  // In the order they were first set.
};

#endif  // SERVER_BANS_H_
