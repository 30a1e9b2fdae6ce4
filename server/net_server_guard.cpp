#include "server/net_server.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "server/limits.h"

namespace {

bool is_connect(const std::uint8_t* commands, std::size_t length) {
  return length >= sizeof(ENetProtocolConnect) &&
         (commands[0] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT;
}

}  // namespace

int NetServer::service(ENetEvent& event, std::uint32_t timeout) {
  Serviced serviced;
  serviced.server = this;
  const int result = enet_host_service(host, &serviced.event, timeout);
  event = serviced.event;
  return result;
}

int NetServer::intercept(ENetHost* host, ENetEvent* event) {
  // ENet hands over the event given to enet_host_service(), which only service() calls for this
  // host, so it is the first member of a Serviced. Without one nothing could look at the
  // datagram, which is then dropped rather than read unchecked.
  if (event == nullptr) return 1;
  NetServer* server = reinterpret_cast<Serviced*>(event)->server;
  if (server == nullptr || server->host != host) return 1;
  return server->on_datagram();
}

int NetServer::on_datagram() {
  if (legacy.translate() != 0) return 1;
  const std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  if (length >= sizeof(ENetProtocolHeader)) {
    const std::uint16_t word = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::size_t header = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0
                                   ? sizeof(ENetProtocolHeader)
                                   : offsetof(ENetProtocolHeader, sentTime);
    const bool compressed = (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0;
    if ((word & ENET_PROTOCOL_MAXIMUM_PEER_ID) == ENET_PROTOCOL_MAXIMUM_PEER_ID && !compressed &&
        is_connect(data + header, length - header)) {
      if (refuse_banned()) return 1;
      note_connect(data + header);
    }
  }
  return flood_guard.inspect(*host, now());
}

void NetServer::carry_out_cut_offs() {
  for (const CutOff& cut : flood_guard.take_cut_offs()) {
    switch (cut.cause) {
      case CutOff::Cause::kFlooding:
        ++counts.cut_off_flooding;
        break;
      case CutOff::Cause::kSlowReader:
        ++counts.cut_off_slow;
        break;
      case CutOff::Cause::kOversized:
        ++counts.cut_off_oversized;
        break;
      case CutOff::Cause::kOperator:
        break;
    }
    log_line(cut.peer, ": ", cut.reason);
    // Drops what is queued for the peer, so its backlog is freed now, and tells it at once.
    enet_peer_disconnect(&host->peers[cut.peer], 0);
  }
}

bool NetServer::refuse_banned() {
  const std::uint32_t from = host->receivedAddress.host;
  if (!banned.covers(from)) return false;
  ++counts.refused_banned;
  const std::uint32_t tick = now();
  const std::uint32_t minute = 60 * static_cast<std::uint32_t>(ticks_per_second);
  auto seen = std::find_if(ban_logged.begin(), ban_logged.end(),
                           [&](const auto& entry) { return entry.first == from; });
  if (seen != ban_logged.end() && tick - seen->second < minute) return true;
  if (seen == ban_logged.end()) {
    ban_logged.erase(
        std::remove_if(ban_logged.begin(), ban_logged.end(),
                       [&](const auto& entry) { return tick - entry.second >= minute; }),
        ban_logged.end());
    // Past the bound every further address goes unlogged until a minute has passed.
    if (ban_logged.size() >= NETWORK_FLOOD_REMEMBERED_MAX) return true;
    seen = ban_logged.insert(ban_logged.end(), {from, tick});
  }
  seen->second = tick;
  log_line(format_address(from), ": banned, connection refused");
  return true;
}

void NetServer::note_connect(const std::uint8_t* commands) {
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
