#include "server/guard.h"

#include <algorithm>
#include <cstddef>

#include "net/byte_order.h"
#include "net/enet_version.h"

Budget::Budget(std::uint32_t per_second, std::uint32_t burst, std::int32_t ticks_per_second,
               std::uint32_t now)
    : scale(std::max<std::int32_t>(ticks_per_second, 1)), last_tick(now) {
  capacity = std::int64_t{burst} * scale;
  per_tick = per_second;
  level = capacity;
}

void Budget::refill(std::uint32_t now) {
  const std::uint32_t elapsed = now - last_tick;
  last_tick = now;
  if (elapsed > 0x80000000u) return;
  level = std::min(capacity, level + per_tick * std::int64_t{elapsed});
}

void Budget::spend(std::uint64_t amount) {
  // Far beyond any burst; keeps the product inside 64 bits.
  const std::int64_t bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(amount, 1u << 31));
  level -= bounded * scale;
}

namespace {

std::size_t list_cost(const ENetList& list, std::size_t command_cost, std::size_t total,
                      std::size_t stop_at) {
  // ENet's list is circular around its sentinel; the sentinel is const here, the nodes are not.
  const ENetListNode* end = &list.sentinel;
  for (const ENetListNode* node = end->next; node != end && total < stop_at; node = node->next) {
    const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(node);
    total += command->fragmentLength + command_cost;
  }
  return total;
}

}  // namespace

std::size_t queued_cost(const ENetPeer& peer, std::size_t command_cost, std::size_t stop_at) {
  // ENet tells nothing of a peer's backlog, so its lists are walked. Sent reliable commands wait
  // for their acknowledgement in sentReliableCommands in both releases. 1.3.17 queues every
  // command to be sent in outgoingCommands (the unreliable ones of a datagram in the making pass
  // through sentUnreliableCommands); 1.3.18 queues reliable commands to be sent, a slow reader's
  // whole backlog, in outgoingSendReliableCommands and the others in outgoingCommands.
  const ENetList* lists[] = {
    &peer.sentReliableCommands,
    &peer.outgoingCommands,
#if ENET_VERSION >= ENET_VERSION_CREATE(1, 3, 18)
    &peer.outgoingSendReliableCommands,
#else
    &peer.sentUnreliableCommands,
#endif
  };
  std::size_t total = 0;
  for (const ENetList* list : lists) total = list_cost(*list, command_cost, total, stop_at);
  return total;
}

DatagramCheck check_commands(const std::uint8_t* commands, std::size_t length, const ENetPeer& peer,
                             std::uint16_t ahead_max) {
  constexpr std::size_t kHeader = sizeof(ENetProtocolCommandHeader);
  DatagramCheck check;
  std::size_t at = 0;
  while (at + kHeader <= length) {
    const std::uint8_t* command = commands + at;
    const std::uint8_t number = command[0] & ENET_PROTOCOL_COMMAND_MASK;
    const std::size_t size = enet_protocol_command_size(number);
    if (size == 0 || at + size > length) break;
    std::size_t payload = 0;
    // Unsequenced commands wait for nothing; the other sends are held in their channel's order.
    bool held = true;
    std::uint32_t announced = 0;
    switch (number) {
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        payload = get_u16(command + offsetof(ENetProtocolSendReliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        payload = get_u16(command + offsetof(ENetProtocolSendUnreliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        payload = get_u16(command + offsetof(ENetProtocolSendUnsequenced, dataLength));
        held = false;
        break;
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        payload = get_u16(command + offsetof(ENetProtocolSendFragment, dataLength));
        announced = get_u32(command + offsetof(ENetProtocolSendFragment, totalLength));
        break;
      default:
        held = false;
        break;
    }
    // ENet drops the rest of a datagram at a command cut short.
    if (at + size + payload > length) break;
    check.largest_message = std::max(check.largest_message, announced);
    const std::uint8_t channel = command[offsetof(ENetProtocolCommandHeader, channelID)];
    if (held && channel < peer.channelCount) {
      const auto sequence = static_cast<std::uint16_t>(
          get_u16(command + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber)));
      const auto ahead = static_cast<std::uint16_t>(
          sequence - peer.channels[channel].incomingReliableSequenceNumber);
      // Half the sequence space behind counts as behind: a resent duplicate, which ENet must see
      // to acknowledge it again.
      if (ahead > ahead_max && ahead < 0x8000) check.too_far_ahead = true;
    }
    at += size + payload;
  }
  return check;
}
