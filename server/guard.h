// The pieces of the server's defences that need no server: a refilling budget, the backlog ENet
// keeps for a peer, and the longest message a datagram announces. Any thread; no state shared.

#ifndef SERVER_GUARD_H_
#define SERVER_GUARD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <enet/enet.h>

// A budget that refills at `per_second` up to `burst`, in whole ticks of the server's clock.
// A value; starts full.
class Budget {
 public:
  Budget() = default;
  Budget(std::uint32_t per_second, std::uint32_t burst, std::int32_t ticks_per_second,
         std::uint32_t now);
  Budget(const Budget&) = default;
  Budget& operator=(const Budget&) = default;

  // Adds what the ticks since the last refill earned, up to the burst. A clock that went back
  // (it wraps after 9 years) earns nothing.
  void refill(std::uint32_t now);
  // Spends `amount`, which may leave the budget overdrawn.
  void spend(std::uint64_t amount);
  bool overdrawn() const { return level < 0; }
  bool can_spend(std::uint64_t amount) const {
    return level >= static_cast<std::int64_t>(amount) * scale;
  }
  // Forgets an overdraft, so that the budget refills from empty.
  void clear_overdraft() { level = std::max<std::int64_t>(level, 0); }

 private:
  // Everything in units of 1 / ticks_per_second, so that a tick earns a whole number of them.
  std::int64_t level = 0;
  std::int64_t capacity = 0;
  std::int64_t per_tick = 0;
  std::int64_t scale = 1;
  std::uint32_t last_tick = 0;
};

// What `peer` has queued and not yet had acknowledged: the bytes of each command plus
// `command_cost` for ENet's record of it. Stops counting once `stop_at` is reached, so that a
// long backlog costs no more to judge than a short one. Walks ENet's own lists, which differ
// between releases (see net/enet_version.h).
std::size_t queued_cost(const ENetPeer& peer, std::size_t command_cost, std::size_t stop_at);

// What the server needs to know of the commands of an ENet 1.3 datagram from `peer`.
struct DatagramCheck {
  std::uint32_t largest_message = 0;  // The largest total length a fragment announces; 0: none.
  // Some command runs more than the allowed distance ahead of what the peer's channel expects
  // next. ENet would hold it, and every command before it, until the gap is filled.
  bool too_far_ahead = false;
};

// Reads the commands after the datagram's header, whole commands inside `length` only.
// `ahead_max` is the allowed distance in reliable sequence numbers.
DatagramCheck check_commands(const std::uint8_t* commands, std::size_t length, const ENetPeer& peer,
                             std::uint16_t ahead_max);

#endif  // SERVER_GUARD_H_
