#include "server/net_server.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "server/limits.h"

void NetServer::install_guard() {
  guards.assign(NETWORK_PLAYERS_MAX, Guard{});
  for (int p = 0; p < NETWORK_PLAYERS_MAX; ++p) open_guard(p);
  // ENet refuses a longer message by leaving its fragments unacknowledged: the sender resends
  // them until its connection times out, 5 to 30 s later, its reliable channel stalled meanwhile.
  // A client author expects a refusal, not a hang, so the hook below finds such a message as it
  // begins and the pass disconnects its sender at once.
  host->maximumPacketSize = NETWORK_MESSAGE_MAX;
  host->maximumWaitingData = NETWORK_WAITING_MAX;
  // The 1.2 dialect owns the host's hook and shows us its clients' datagrams translated.
  legacy.inspect_with(&NetServer::inspect, this);
}

void NetServer::open_guard(int p) {
  const std::uint32_t tick = now();
  Guard& guard = guards[p];
  guard = Guard{};
  guard.messages = Budget(NETWORK_FLOOD_MESSAGES_PER_SECOND,
                          NETWORK_FLOOD_MESSAGES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS,
                          ticks_per_second, tick);
  guard.deliveries = Budget(NETWORK_FLOOD_DELIVERIES_PER_SECOND,
                            NETWORK_FLOOD_DELIVERIES_PER_SECOND * NETWORK_FLOOD_BURST_SECONDS,
                            ticks_per_second, tick);
  guard.bytes =
      Budget(NETWORK_FLOOD_BYTES_PER_SECOND, NETWORK_FLOOD_BYTES_BURST, ticks_per_second, tick);
}

bool NetServer::recall_budgets(int p) {
  const std::uint32_t tick = now();
  const std::uint32_t keep =
      NETWORK_FLOOD_REMEMBER_SECONDS * static_cast<std::uint32_t>(ticks_per_second);
  // Expired entries go first, so that the lookup below sees live ones only.
  remembered.erase(
      std::remove_if(remembered.begin(), remembered.end(),
                     [&](const Remembered& entry) { return tick - entry.tick >= keep; }),
      remembered.end());
  const std::uint32_t origin = host->peers[p].address.host;
  for (const Remembered& entry : remembered) {
    if (entry.host != origin) continue;
    Guard& guard = guards[p];
    guard.messages = entry.messages;
    guard.deliveries = entry.deliveries;
    guard.bytes = entry.bytes;
    guard.messages.refill(tick);
    guard.deliveries.refill(tick);
    guard.bytes.refill(tick);
    // Its departure tells the lobby, uncharged: a connection that cannot pay for that notice
    // would have a flooder reconnecting many times a tick, each time at the lobby's expense.
    return guard.messages.can_spend(1) && guard.deliveries.can_spend(host->connectedPeers);
  }
  return true;
}

void NetServer::remember_budgets(int p) {
  const Guard& guard = guards[p];
  Remembered fresh{host->peers[p].address.host, now(), guard.messages, guard.deliveries,
                   guard.bytes};
  // It was cut off for the overdraft; what it owes beyond that would also keep out an honest
  // player who connects from the same address right after.
  fresh.messages.clear_overdraft();
  fresh.deliveries.clear_overdraft();
  fresh.bytes.clear_overdraft();
  auto slot = std::find_if(remembered.begin(), remembered.end(),
                           [&](const Remembered& entry) { return entry.host == fresh.host; });
  if (slot == remembered.end() && remembered.size() < NETWORK_FLOOD_REMEMBERED_MAX) {
    remembered.push_back(fresh);
    return;
  }
  if (slot == remembered.end())
    slot = std::min_element(remembered.begin(), remembered.end(),
                            [&](const Remembered& a, const Remembered& b) {
                              return fresh.tick - a.tick > fresh.tick - b.tick;
                            });
  *slot = fresh;
}

bool NetServer::admit(int p, const ENetPacket* packet) {
  Guard& guard = guards[p];
  if (guard.cut_off) return false;
  // ENet takes nothing longer; this catches events fed without the network.
  if (packet->dataLength > NETWORK_MESSAGE_MAX) {
    guard.oversized = static_cast<std::uint32_t>(packet->dataLength);
    refuse_oversized();
    return false;
  }
  const std::uint32_t tick = now();
  guard.messages.refill(tick);
  guard.deliveries.refill(tick);
  guard.bytes.refill(tick);
  guard.messages.spend(1);
  if (!guard.messages.overdrawn()) return true;
  cut_off_flooder(p, "sends messages too fast, disconnecting");
  return false;
}

void NetServer::charge(std::size_t copies, std::size_t length) {
  if (charged < 0 || copies == 0) return;
  Guard& guard = guards[charged];
  guard.deliveries.spend(copies);
  guard.bytes.spend(std::uint64_t{copies} * length);
}

void NetServer::settle(int p) {
  const Guard& guard = guards[p];
  // The message that overdraws is still delivered; the sender's next ones are not.
  if (guard.deliveries.overdrawn() || guard.bytes.overdrawn())
    cut_off_flooder(p, "floods its room, disconnecting");
}

void NetServer::check_backlogs() {
  const std::uint32_t tick = now();
  if (tick == last_backlog_check) return;
  last_backlog_check = tick;
  const std::uint32_t soft_ticks =
      NETWORK_SLOW_SOFT_SECONDS * static_cast<std::uint32_t>(ticks_per_second);
  for (std::size_t p = 0; p < host->peerCount; ++p) {
    Guard& guard = guards[p];
    const ENetPeer& peer = host->peers[p];
    if (guard.cut_off || peer.state != ENET_PEER_STATE_CONNECTED) continue;
    const std::size_t queued = queued_cost(peer, NETWORK_QUEUED_COMMAND_COST, NETWORK_QUEUED_HARD);
    if (queued < NETWORK_QUEUED_SOFT) {
      guard.above_soft = false;
    } else if (queued >= NETWORK_QUEUED_HARD) {
      ++counts.cut_off_slow;
      cut_off(static_cast<int>(p),
              "cannot keep up, " + std::to_string(queued) + " bytes queued, disconnecting");
    } else if (!guard.above_soft) {
      guard.above_soft = true;
      guard.soft_since = tick;
    } else if (tick - guard.soft_since >= soft_ticks) {
      ++counts.cut_off_slow;
      cut_off(static_cast<int>(p), "cannot keep up, " + std::to_string(queued) +
                                       " bytes queued for too long, disconnecting");
    }
  }
}

void NetServer::refuse_oversized() {
  for (int p = 0; p < NETWORK_PLAYERS_MAX; ++p) {
    const Guard& guard = guards[p];
    if (guard.oversized == 0 || guard.cut_off) continue;
    ++counts.cut_off_oversized;
    cut_off(p, "message of " + std::to_string(guard.oversized) + " bytes dropped, disconnecting");
  }
}

void NetServer::cut_off(int p, const std::string& reason) {
  Guard& guard = guards[p];
  if (guard.cut_off) return;
  guard.cut_off = true;
  log_line(p, ": ", reason);
  // Drops what is queued for the peer, so its backlog is freed now, and tells it at once.
  enet_peer_disconnect(&host->peers[p], 0);
}

void NetServer::cut_off_flooder(int p, const std::string& reason) {
  if (guards[p].cut_off) return;
  ++counts.cut_off_flooding;
  remember_budgets(p);
  cut_off(p, reason);
}

int NetServer::inspect(void* server) { return static_cast<NetServer*>(server)->inspect_datagram(); }

int NetServer::inspect_datagram() {
  const std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  if (length < sizeof(ENetProtocolHeader)) return 0;
  const std::uint16_t word = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  // ENet drops a compressed datagram itself, as this host has no compressor.
  if ((word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 0;
  const std::size_t p = word & ENET_PROTOCOL_MAXIMUM_PEER_ID;
  const std::size_t header = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0
                                 ? sizeof(ENetProtocolHeader)
                                 : offsetof(ENetProtocolHeader, sentTime);
  if (p == ENET_PROTOCOL_MAXIMUM_PEER_ID) note_connect(data + header, length - header);
  if (p >= host->peerCount) return 0;
  const ENetPeer& peer = host->peers[p];
  if (peer.state != ENET_PEER_STATE_CONNECTED || peer.address.host != host->receivedAddress.host ||
      peer.address.port != host->receivedAddress.port)
    return 0;
  const DatagramCheck check =
      check_commands(data + header, length - header, peer, NETWORK_AHEAD_MAX);
  if (check.largest_message > NETWORK_MESSAGE_MAX && guards[p].oversized == 0)
    guards[p].oversized = check.largest_message;
  // Unacknowledged, the datagram comes again once the commands before it have arrived.
  return check.too_far_ahead ? 1 : 0;
}

void NetServer::note_connect(const std::uint8_t* commands, std::size_t length) {
  if (length < sizeof(ENetProtocolConnect) ||
      (commands[0] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
    return;
  std::uint32_t id = 0;
  std::memcpy(&id, commands + offsetof(ENetProtocolConnect, connectID), sizeof id);
  const ENetAddress& from = host->receivedAddress;
  bool free_slot = false;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer& peer = host->peers[i];
    // ENet answers a resent CONNECT of an attempt it holds already.
    if (peer.state != ENET_PEER_STATE_DISCONNECTED && peer.connectID == id &&
        peer.address.host == from.host && peer.address.port == from.port)
      return;
    free_slot = free_slot || peer.state == ENET_PEER_STATE_DISCONNECTED;
  }
  if (free_slot) return;
  if (last_refused_full_id == id && last_refused_full.host == from.host &&
      last_refused_full.port == from.port)
    return;
  last_refused_full = from;
  last_refused_full_id = id;
  ++counts.refused_full;
}
