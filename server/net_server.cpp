#include "server/net_server.h"

#include <algorithm>
#include <cerrno>
#include <random>

#include "server/limits.h"
#include "server/rules.h"

const std::int32_t NetServer::updates_per_second = NETWORK_UPDATES_PER_SECOND;
const std::int32_t NetServer::updates_for_notify = NETWORK_UPDATES_PER_SECOND / 5;

namespace {

constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// Without a seed given, what a client sees cannot tell it the next game's order.
std::uint32_t seed_or_fresh(std::optional<std::uint32_t> seed) {
  return seed ? *seed : std::random_device{}();
}

// The 1.2 clients' connect ids come from a stream of their own, so that their arrivals leave the
// games' orders as they were.
std::uint32_t connect_id_seed(std::optional<std::uint32_t> seed) {
  if (!seed) return std::random_device{}();
  std::seed_seq sequence{*seed, 1u};
  std::uint32_t drawn = 0;
  sequence.generate(&drawn, &drawn + 1);
  return drawn;
}

}  // namespace

NetServer::NetServer(bool adopt_new_minimum, std::uint32_t port, std::int32_t ticks_per_second,
                     const std::atomic<std::uint32_t>* ticks, std::ostream& log,
                     std::optional<std::uint32_t> seed)
    : adopt_new_minimum(adopt_new_minimum),
      legacy(connect_id_seed(seed)),
      port(port),
      players(NETWORK_PLAYERS_MAX, empty_player()),
      rooms(NETWORK_ROOMS_MAX),
      random(seed_or_fresh(seed)),
      flood_guard(NETWORK_PLAYERS_MAX, ticks_per_second, ticks->load(std::memory_order_relaxed)),
      ticks_per_second(ticks_per_second),
      ticks(ticks),
      log(log) {
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(port);
  errno = 0;
  // A client may open fewer channels than the game's two, not more: ENet keeps early commands
  // per channel (see NETWORK_AHEAD_MAX).
  host = enet_host_create(&address, NETWORK_PLAYERS_MAX, SKELNET_CHANNEL_MAX, 0, 0);
  if (host == nullptr) {
    host_error = errno;
    return;
  }
  // A room of 127 players sending at once overflows ENet's default buffers on loopback. The
  // kernel trims the request to its own limit (net.core.rmem_max), so this never fails a start.
  enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, socket_buffer_bytes);
  enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, socket_buffer_bytes);
  legacy.attach(host);
  if (!legacy.is_attached()) {
    dialect_refused = true;
    enet_host_destroy(host);
    host = nullptr;
    return;
  }
  // ENet refuses a longer message by leaving its fragments unacknowledged: the sender resends
  // them until its connection times out, 5 to 30 s later, its reliable channel stalled meanwhile.
  // A client author expects a refusal, not a hang, so the flood guard finds such a message as it
  // begins and the pass disconnects its sender at once.
  host->maximumPacketSize = NETWORK_MESSAGE_MAX;
  host->maximumWaitingData = NETWORK_WAITING_MAX;
  // Ours alone: the dialect translates first, then the flood guard looks, and drops any compressed
  // datagram, so the host needs no compressor of its own.
  host->intercept = &NetServer::intercept;
}

std::string NetServer::cannot_serve() const {
  return serve_failure(port, host != nullptr || dialect_refused, host_error, !dialect_refused);
}

NetServer::~NetServer() { shut_down(0); }

void NetServer::shut_down(std::uint32_t farewell_milliseconds) {
  if (host == nullptr) return;
  // Every kick's flush walks every backlog; one that is long would be walked 127 times. A peer
  // that far behind loses its backlog now, as its own kick would drop it anyway.
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer* peer = &host->peers[i];
    if (queued_cost(*peer, NETWORK_QUEUED_COMMAND_COST, NETWORK_QUEUED_SOFT) >= NETWORK_QUEUED_SOFT)
      enet_peer_reset_queues(peer);
  }
  for (std::size_t i = 0; i < host->peerCount; ++i) kick(&host->peers[i]);
  enet_host_flush(host);
  await_farewells(farewell_milliseconds);
  // Only now, so that 1.2 clients get their kicks too.
  legacy.detach();
  enet_host_destroy(host);
  host = nullptr;
}

void NetServer::broadcast_to_room(ENetPacket* packet, std::int8_t room) {
  // Every recipient shares the one packet; ENet counts the references and frees it after the
  // last delivery.
  if (host != nullptr && is_room(room)) {
    std::size_t copies = 0;
    for (const PlayerData& player : players) {
      if (player.room == room && is_player(player.number) &&
          enet_peer_send(peer_of(player.number), SKELNET_CHANNEL_MAIN, packet) == 0)
        ++copies;
    }
    flood_guard.count(copies, packet->dataLength);
    count_sent(packet, copies);
  }
  if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

void NetServer::send_to(ENetPeer* peer, ENetPacket* packet) {
  // A peer that is no longer connected refuses the packet, which is then still ours.
  const std::size_t length = packet->dataLength;
  const std::uint8_t code = packet->data[0];
  if (enet_peer_send(peer, SKELNET_CHANNEL_MAIN, packet) < 0) {
    enet_packet_destroy(packet);
    return;
  }
  flood_guard.count(1, length);
  ++counts.messages_out[code];
  counts.bytes_out[code] += length;
  ++counts.deliveries;
}

void NetServer::send_to_everyone(ENetPacket* packet) {
  // Reaches the connected peers only; ENet destroys a packet that nobody took.
  flood_guard.count(host->connectedPeers, packet->dataLength);
  count_sent(packet, host->connectedPeers);
  enet_host_broadcast(host, SKELNET_CHANNEL_MAIN, packet);
}

void NetServer::kick(ENetPeer* peer) {
  if (host == nullptr) return;
  const int p = index_of(peer);
  const std::int8_t room = players[p].room;
  enet_peer_disconnect(peer, 0);
  // The request goes out now, with whatever is queued for the others. The peer is kept, so that
  // while shut_down() waits ENet resends the request to a client that missed it.
  enet_host_flush(host);
  const auto number = static_cast<std::uint8_t>(p);
  broadcast_to_room(create_message(SKELNET_PLAYER_CLEAR, static_cast<std::int8_t>(p), 1, &number),
                    room);
}

void NetServer::await_farewells(std::uint32_t milliseconds) {
  const enet_uint32 start = enet_time_get();
  auto anyone_left = [this] {
    for (std::size_t i = 0; i < host->peerCount; ++i)
      if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return true;
    return false;
  };
  while (anyone_left() && enet_time_get() - start < milliseconds) {
    legacy.sweep();
    ENetEvent event;
    // Only the answers matter now: messages are dropped, latecomers sent away.
    if (service(event, 1) <= 0) continue;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    if (event.type == ENET_EVENT_TYPE_CONNECT) enet_peer_disconnect_now(event.peer, 0);
  }
  // Whoever has not answered is dropped with the host.
}

void NetServer::count_sent(const ENetPacket* packet, std::size_t copies) {
  if (copies == 0) return;
  const std::uint8_t code = packet->data[0];
  ++counts.messages_out[code];
  counts.bytes_out[code] += std::uint64_t{copies} * packet->dataLength;
  counts.deliveries += copies;
}

ENetPeer* NetServer::peer_of(std::int8_t player) const { return &host->peers[player]; }

int NetServer::index_of(const ENetPeer* peer) const { return static_cast<int>(peer - host->peers); }

PlayerData NetServer::empty_player() { return PlayerData(-1, "", 0); }

int NetServer::numbered_players() const {
  return static_cast<int>(std::count_if(players.begin(), players.end(),
                                        [](const PlayerData& p) { return p.number != -1; }));
}

std::string NetServer::broken_invariant() const {
  for (std::size_t i = 0; i < players.size(); ++i) {
    const PlayerData& player = players[i];
    if (player.number == -1) continue;
    if (player.number != static_cast<int>(i))
      return "player " + std::to_string(i) + " has number " + std::to_string(player.number);
    if (player.room != -1 && !is_room(player.room))
      return "player " + std::to_string(i) + " stands in room " + std::to_string(player.room);
  }
  for (std::size_t i = 0; i < players.size(); ++i) {
    std::bitset<NETWORK_ROOMS_MAX> standing;
    if (players[i].number != -1 && is_room(players[i].room))
      standing.set(static_cast<std::size_t>(players[i].room));
    if (rooms_told[i] != standing)
      return "the rooms told of player " + std::to_string(i) + " are not the one it stands in";
  }
  if (count_room_populations(players) != lobby_told) return "the lobby was told other counts";
  return legacy.broken_invariant();
}

std::uint32_t NetServer::now() const { return ticks->load(std::memory_order_relaxed); }
