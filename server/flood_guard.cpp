#include "server/flood_guard.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "net/byte_order.h"
#include "net/enet_version.h"
#include "server/limits.h"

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

// A budget that holds `start` of its burst and earns the rest at its rate.
Budget earned(std::uint32_t per_second, std::uint32_t burst, std::uint32_t start,
              std::int32_t ticks_per_second, std::uint32_t now) {
  Budget budget(per_second, burst, ticks_per_second, now);
  budget.spend(burst - std::min(start, burst));
  return budget;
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

void FloodGuard::Budgets::refill(std::uint32_t now) {
  messages.refill(now);
  deliveries.refill(now);
  bytes.refill(now);
}

FloodGuard::FloodGuard(std::size_t peers, std::int32_t ticks_per_second, std::uint32_t now)
    : ticks_per_second(ticks_per_second),
      peers(peers),
      newcomers(NETWORK_NEWCOMERS_PER_SECOND, NETWORK_NEWCOMERS_BURST, ticks_per_second, now),
      last_backlog_check(now) {}

FloodGuard::Budgets FloodGuard::newcomer_budgets(std::uint32_t now) const {
  const std::uint32_t messages_burst =
      NETWORK_FLOOD_MESSAGES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS;
  const std::uint32_t deliveries_burst =
      NETWORK_FLOOD_DELIVERIES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS;
  return {earned(NETWORK_FLOOD_MESSAGES_PER_SECOND, messages_burst, NETWORK_FLOOD_START_MESSAGES,
                 ticks_per_second, now),
          earned(NETWORK_FLOOD_DELIVERIES_PER_SECOND, deliveries_burst,
                 NETWORK_FLOOD_START_DELIVERIES, ticks_per_second, now),
          earned(NETWORK_FLOOD_BYTES_PER_SECOND, NETWORK_FLOOD_BYTES_BURST,
                 NETWORK_FLOOD_START_BYTES, ticks_per_second, now)};
}

int FloodGuard::inspect(const ENetHost& host, std::uint32_t now) {
  const std::uint8_t* data = host.receivedData;
  const std::size_t length = host.receivedDataLength;
  if (length < sizeof(ENetProtocolHeader)) return 0;
  const std::uint16_t word = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  // No client of the game compresses. Dropped here, whatever compressor the host may get, rather
  // than inflated only to be looked at: what ENet would read from it goes unchecked otherwise.
  if ((word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 1;
  const std::size_t header = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0
                                 ? sizeof(ENetProtocolHeader)
                                 : offsetof(ENetProtocolHeader, sentTime);
  const std::size_t p = word & ENET_PROTOCOL_MAXIMUM_PEER_ID;
  if (p == ENET_PROTOCOL_MAXIMUM_PEER_ID)
    return inspect_connect(host, data + header, length - header, now);
  if (p >= host.peerCount || p >= peers.size()) return 0;
  const ENetPeer& peer = host.peers[p];
  if (peer.state != ENET_PEER_STATE_CONNECTED || peer.address.host != host.receivedAddress.host ||
      peer.address.port != host.receivedAddress.port)
    return 0;
  const DatagramCheck check =
      check_commands(data + header, length - header, peer, NETWORK_AHEAD_MAX);
  if (check.largest_message > NETWORK_MESSAGE_MAX)
    cut_off(static_cast<int>(p),
            "message of " + std::to_string(check.largest_message) + " bytes dropped, disconnecting",
            CutOff::Cause::kOversized);
  // Unacknowledged, the datagram comes again once the commands before it have arrived.
  return check.too_far_ahead ? 1 : 0;
}

int FloodGuard::inspect_connect(const ENetHost& host, const std::uint8_t* commands,
                                std::size_t length, std::uint32_t now) {
  if (length == 0 || (commands[0] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
    return 0;
  // Unanswered, the client sends its request again a moment later, as over a lossy link; by then
  // the budgets may pay. Its place among the newcomers is taken only once the connection is made
  // (open()), so that a request sent again is not paid twice, and a forged one, never made, not
  // at all. ENet answers a request at once but makes the connection a round trip later, once the
  // client acknowledges the answer: the places of the requests answered meanwhile are kept, so
  // that no client that was answered is then turned away.
  std::size_t answered = 0;
  for (std::size_t i = 0; i < host.peerCount; ++i) {
    const ENetPeerState state = host.peers[i].state;
    if (state >= ENET_PEER_STATE_ACKNOWLEDGING_CONNECT &&
        state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED)
      ++answered;
  }
  newcomers.refill(now);
  if (!newcomers.can_spend(answered + 1)) return 1;
  return pays_for_a_stay(starting_budgets(host.receivedAddress.host, now), host.connectedPeers) ? 0
                                                                                                : 1;
}

bool FloodGuard::open(int p, std::uint32_t address, std::size_t connected, std::uint32_t now) {
  Peer& peer = peers[p];
  peer = Peer{};
  peer.address = address;
  peer.budgets = starting_budgets(address, now);
  newcomers.refill(now);
  // Several requests of one service can pass inspect_connect(); the ones past the budgets go.
  if (!newcomers.can_spend(1) || !pays_for_a_stay(peer.budgets, connected)) return false;
  newcomers.spend(1);
  return true;
}

void FloodGuard::close(int p) { peers[p] = Peer{}; }

FloodGuard::Budgets FloodGuard::starting_budgets(std::uint32_t address, std::uint32_t now) {
  const std::uint32_t keep =
      NETWORK_FLOOD_REMEMBER_SECONDS * static_cast<std::uint32_t>(ticks_per_second);
  // Expired entries go first, so that the lookup below sees live ones only.
  std::erase_if(remembered, [&](const Remembered& entry) { return now - entry.tick >= keep; });
  const auto entry =
      std::find_if(remembered.begin(), remembered.end(),
                   [&](const Remembered& entry) { return entry.address == address; });
  const Budgets fresh = newcomer_budgets(now);
  if (entry == remembered.end()) return fresh;
  Budgets budgets = entry->budgets;
  budgets.refill(now);
  // Refilled in full by now, they would hand a flooder who comes back a burst that a newcomer
  // does not get.
  budgets.messages.lower_to(fresh.messages);
  budgets.deliveries.lower_to(fresh.deliveries);
  budgets.bytes.lower_to(fresh.bytes);
  return budgets;
}

bool FloodGuard::pays_for_a_stay(const Budgets& budgets, std::size_t connected) {
  // Its departure tells everyone, uncharged: a connection that cannot pay for that notice would
  // have a flooder reconnecting many times a tick, each time at the lobby's expense.
  return budgets.messages.can_spend(1) && budgets.deliveries.can_spend(connected);
}

void FloodGuard::remember(const Peer& peer, std::uint32_t now) {
  Remembered fresh{peer.address, now, peer.budgets};
  // It was cut off for the overdraft; what it owes beyond that would also keep out an honest
  // player who connects from the same address right after.
  fresh.budgets.messages.clear_overdraft();
  fresh.budgets.deliveries.clear_overdraft();
  fresh.budgets.bytes.clear_overdraft();
  auto slot = std::find_if(remembered.begin(), remembered.end(),
                           [&](const Remembered& entry) { return entry.address == fresh.address; });
  if (slot == remembered.end() && remembered.size() < NETWORK_FLOOD_REMEMBERED_MAX) {
    remembered.push_back(fresh);
    return;
  }
  if (slot == remembered.end())
    slot = std::min_element(
        remembered.begin(), remembered.end(),
        [&](const Remembered& a, const Remembered& b) { return now - a.tick > now - b.tick; });
  *slot = fresh;
}

bool FloodGuard::admit(int p, std::size_t length, std::uint32_t now) {
  Peer& peer = peers[p];
  if (peer.cut_off) return false;
  // ENet takes nothing longer; this catches events fed without the network.
  if (length > NETWORK_MESSAGE_MAX) {
    cut_off(p, "message of " + std::to_string(length) + " bytes dropped, disconnecting",
            CutOff::Cause::kOversized);
    return false;
  }
  peer.budgets.refill(now);
  peer.budgets.messages.spend(1);
  if (!peer.budgets.messages.overdrawn()) return true;
  cut_off_flooder(p, "sends messages too fast, disconnecting", now);
  return false;
}

FloodGuard::Charge::Charge(FloodGuard& guard, int p, std::uint32_t now)
    : guard(guard), payer(p), now(now) {
  // Messages are handled one at a time; a second charge would hide the first one's sender.
  assert(guard.charged < 0);
  guard.charged = p;
}

FloodGuard::Charge::~Charge() {
  guard.charged = -1;
  guard.settle(payer, now);
}

void FloodGuard::count(std::size_t copies, std::size_t length) {
  if (charged < 0 || copies == 0) return;
  Budgets& budgets = peers[charged].budgets;
  budgets.deliveries.spend(copies);
  budgets.bytes.spend(std::uint64_t{copies} * length);
}

void FloodGuard::settle(int p, std::uint32_t now) {
  const Budgets& budgets = peers[p].budgets;
  if (budgets.deliveries.overdrawn() || budgets.bytes.overdrawn())
    cut_off_flooder(p, "floods its room, disconnecting", now);
}

void FloodGuard::check_backlogs(const ENetHost& host, std::uint32_t now) {
  if (now == last_backlog_check) return;
  last_backlog_check = now;
  const std::uint32_t soft_ticks =
      NETWORK_SLOW_SOFT_SECONDS * static_cast<std::uint32_t>(ticks_per_second);
  for (std::size_t p = 0; p < host.peerCount && p < peers.size(); ++p) {
    Peer& peer = peers[p];
    const ENetPeer& enet_peer = host.peers[p];
    if (peer.cut_off || enet_peer.state != ENET_PEER_STATE_CONNECTED) continue;
    const std::size_t queued =
        queued_cost(enet_peer, NETWORK_QUEUED_COMMAND_COST, NETWORK_QUEUED_HARD);
    if (queued < NETWORK_QUEUED_SOFT) {
      peer.above_soft = false;
    } else if (queued >= NETWORK_QUEUED_HARD) {
      cut_off(static_cast<int>(p),
              "cannot keep up, " + std::to_string(queued) + " bytes queued, disconnecting",
              CutOff::Cause::kSlowReader);
    } else if (!peer.above_soft) {
      peer.above_soft = true;
      peer.soft_since = now;
    } else if (now - peer.soft_since >= soft_ticks) {
      cut_off(
          static_cast<int>(p),
          "cannot keep up, " + std::to_string(queued) + " bytes queued for too long, disconnecting",
          CutOff::Cause::kSlowReader);
    }
  }
}

std::vector<CutOff> FloodGuard::take_cut_offs() { return std::exchange(decided, {}); }

void FloodGuard::cut_off(int p, std::string reason, CutOff::Cause cause) {
  Peer& peer = peers[p];
  if (peer.cut_off) return;
  peer.cut_off = true;
  decided.push_back({p, cause, std::move(reason)});
}

void FloodGuard::cut_off_flooder(int p, const char* reason, std::uint32_t now) {
  if (peers[p].cut_off) return;
  remember(peers[p], now);
  cut_off(p, reason, CutOff::Cause::kFlooding);
}
