/*
 * Parses, prints and matches IPv4 ranges and keeps the ban list. Ranges are held in host byte
 * order with the bits past the prefix cleared, so covers() is one mask and one compare. Addresses
 * from ENet arrive in network order and are converted at each edge.
 */
#include "server/bans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace {

// Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 is handled apart; prefix 24 gives
// 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

bool AddressRange::covers(std::uint32_t host_order) const {
  return (host_order & mask_of(prefix)) == address;
}

std::optional<AddressRange> parse_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  in_addr parsed{};
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  AddressRange range;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, range.prefix);
    // At most two digits, from 0 to 32: "-1" parses but is below 0, and "032" is refused by its
    // length.
    if (digits.empty() || digits.size() > 2 || error != std::errc() || stop != end ||
        range.prefix < 0 || range.prefix > 32)
      return std::nullopt;
  }
  range.address = ntohl(parsed.s_addr) & mask_of(range.prefix);
  return range;
}

std::string format_address(std::uint32_t enet_order) {
  in_addr address{};
  address.s_addr = enet_order;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string format_range(const AddressRange& range) {
  const std::string address = format_address(htonl(range.address));
  return range.prefix == 32 ? address : address + "/" + std::to_string(range.prefix);
}

void BanList::add(const Ban& ban) {
  for (Ban& old : bans) {
    // A ban on the same range is replaced in place and keeps its position in the list.
    if (old.range != ban.range) continue;
    old = ban;
    return;
  }
  bans.push_back(ban);
}

bool BanList::remove(const AddressRange& range) {
  const auto gone =
      std::remove_if(bans.begin(), bans.end(), [&](const Ban& ban) { return ban.range == range; });
  const bool removed = gone != bans.end();
  bans.erase(gone, bans.end());
  return removed;
}

bool BanList::expire(std::int64_t now) {
  // A ban with until 0 never expires; one whose end equals now goes.
  const auto gone = std::remove_if(
      bans.begin(), bans.end(), [&](const Ban& ban) { return ban.until != 0 && ban.until <= now; });
  const bool expired = gone != bans.end();
  bans.erase(gone, bans.end());
  return expired;
}

bool BanList::covers(std::uint32_t enet_order) const {
  const std::uint32_t address = ntohl(enet_order);
  return std::any_of(bans.begin(), bans.end(),
                     [&](const Ban& ban) { return ban.range.covers(address); });
}
