#include "server/net_server.h"

#include <algorithm>
#include <limits>

#include "server/limits.h"
#include "server/rules.h"

namespace {

constexpr std::size_t kWholeBacklog = std::numeric_limits<std::size_t>::max();

bool is_connected(const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_CONNECTED; }

}  // namespace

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
  return static_cast<int>(
      std::count_if(counts.begin() + 1, counts.end(), [](std::uint8_t n) { return n > 0; }));
}

int NetServer::games_running() const {
  const auto counts = count_room_populations(players);
  int n = 0;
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
