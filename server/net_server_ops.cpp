/*
 * Read-only views of the connected peers and rooms for operators, and the operator actions that
 * kick players or set the minimum version. Each query returns an empty or zero result while host
 * is null. A kick calls flood_guard.cut_off() and then carry_out_cut_offs() at once, so an
 * operator's kick is logged and disconnected by the same path the server's own defences use.
 */
#include "server/net_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "server/limits.h"
#include "server/rules.h"

namespace {

constexpr std::size_t kWholeBacklog = std::numeric_limits<std::size_t>::max();

bool is_connected(const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_CONNECTED; }

}  // namespace

// Player numbers double as peer indices: slot p of host->peers is player p, so only the first
// NETWORK_PLAYERS_MAX peers are reported.
std::vector<NetServer::PlayerView> NetServer::players_connected() const {
  std::vector<PlayerView> views;
  if (host == nullptr) return views;
  for (int p = 0; p < NETWORK_PLAYERS_MAX; ++p) {
    const ENetPeer& peer = host->peers[p];
    if (!is_connected(peer)) continue;
    const PlayerData& player = players[p];
    PlayerView view;
    view.number = p;
    view.numbered = is_player(player.number);
    // The record's name need not be terminated.
    view.name.assign(player.name, strnlen(player.name, PlayerData::name_size));
    view.address = peer.address.host;
    view.port = peer.address.port;
    view.legacy = legacy.serves(peer.address);
    view.room = player.room;
    view.ready = player.ready != 0;
    view.round_trip = peer.roundTripTime;
    view.queued = queued_cost(peer, 0, kWholeBacklog);
    // The tick difference is unsigned, so it stays right across a wrap of now(); integer division
    // truncates to whole seconds.
    view.connected_seconds =
        (now() - connected_at[p]) / static_cast<std::uint32_t>(ticks_per_second);
    views.push_back(view);
  }
  return views;
}

int NetServer::players_of_dialect(bool legacy_clients) const {
  if (host == nullptr) return 0;
  int n = 0;
  for (std::size_t p = 0; p < host->peerCount; ++p) {
    const ENetPeer& peer = host->peers[p];
    if (is_connected(peer) && legacy.serves(peer.address) == legacy_clients) ++n;
  }
  return n;
}

int NetServer::rooms_in_use() const {
  const auto counts = count_room_populations(players);
  // Starting at counts.begin() + 1 skips room 0, the lobby, so players waiting there never make it
  // count as a room in use.
  return static_cast<int>(
      std::count_if(counts.begin() + 1, counts.end(), [](std::uint8_t n) { return n > 0; }));
}

int NetServer::games_running() const {
  const auto counts = count_room_populations(players);
  int n = 0;
  // A room counts only while someone stands in it; the game_started flag of an emptied room is not
  // looked at.
  for (int r = 1; r < NETWORK_ROOMS_MAX; ++r)
    if (counts[r] > 0 && rooms[r].game_started) ++n;
  return n;
}

std::size_t NetServer::largest_backlog() const {
  std::size_t largest = 0;
  if (host == nullptr) return largest;
  for (std::size_t p = 0; p < host->peerCount; ++p)
    largest =
        std::max(largest, queued_cost(host->peers[p], NETWORK_QUEUED_COMMAND_COST, kWholeBacklog));
  return largest;
}

// Returns false for a closed server, an out-of-range number or a peer not connected, so
// kick_range() counts only kicks that happened.
bool NetServer::kick_player(int p, const std::string& action) {
  if (host == nullptr || p < 0 || p >= NETWORK_PLAYERS_MAX || !is_connected(host->peers[p]))
    return false;
  // The departure is told when ENet reports the disconnection, as for a cut-off.
  flood_guard.cut_off(p, action + ", disconnecting");
  carry_out_cut_offs();
  return true;
}

int NetServer::kick_range(const AddressRange& range, const std::string& action) {
  int kicked = 0;
  if (host == nullptr) return kicked;
  for (int p = 0; p < NETWORK_PLAYERS_MAX; ++p) {
    const ENetPeer& peer = host->peers[p];
    // The peer's address is turned to host byte order before the range test.
    if (is_connected(peer) && range.covers(ntohl(peer.address.host)) && kick_player(p, action))
      ++kicked;
  }
  return kicked;
}

void NetServer::set_minimum_version(std::uint32_t version) {
  log_line("Operator sets minimum version: ", version);
  log_line("  -> recheck all client versions");
  minimum_version = version;
  minimum_setter = "the operator";
  // The new minimum is kept even with no host; the recheck request goes out only when a host is
  // open.
  if (host != nullptr) send_to_everyone(create_message(SKELNET_RECHECK, server_number));
}
