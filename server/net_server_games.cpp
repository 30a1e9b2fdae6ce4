#include "server/net_server.h"

#include "server/limits.h"
#include "server/rules.h"

void NetServer::handle_player_data(int p, const ENetPacket* packet) {
  PlayerData& player = players[p];
  log_line(player.number, ": player data");
  // Only the sender may describe itself, and only with a room that exists or with none.
  const auto number = static_cast<std::int8_t>(packet->data[1]);
  const auto room = static_cast<std::int8_t>(packet->data[2]);
  if (number != p || (room != -1 && !is_room(room))) return;

  const std::int8_t old_ready = player.ready;
  const std::int8_t old_room = player.room;
  player.read_from(packet);
  // Rooms change only through a move, which tells the room left, the room entered and the lobby.
  // A record naming another room moves nobody; one with no room is a move into the lobby from
  // wherever the sender really stands.
  player.room = old_room;
  if (room == -1 || !is_room(old_room)) {
    put_player_into_room(player.number, 0);
  } else {
    broadcast_to_room(player.create_packet(), player.room);
    if (readiness_unchanged(old_ready, player.ready)) set_nobody_ready(player.room);
  }
  if (is_room(player.room) && room_is_ready(players, player.room))
    start_game_random_permutation(player.room);
}

void NetServer::start_game_random_permutation(std::int8_t room) {
  if (host == nullptr) return;
  Room& target = rooms[room];
  target.replays.clear();
  unsigned int n = 0;
  for (PlayerData& player : players) {
    if (player.room != room || !is_player(player.number)) continue;
    player.ready = 0;
    ++n;
  }
  target.permu = Permu(n, random);
  log_line("Starting game in room ", room);

  ENetPacket* start = create_message(SKELNET_GAME_START, server_number, n + 1);
  start->data[2] = static_cast<enet_uint8>(target.permu.size());
  for (unsigned int i = 0; i < n; ++i)
    start->data[3 + i] = static_cast<enet_uint8>(target.permu[i]);
  broadcast_to_room(start, room);

  target.start_tick = now();
  target.game_started = true;
  ++counts.games_started;
}

void NetServer::handle_replay_data(int p, const ENetPacket* packet) {
  const std::int8_t room = players[p].room;
  if (!is_room(room)) return;
  ReplayData replay(0);
  replay.read_from(packet);
  // Nobody reads the list back; past its bound the actions are relayed and not kept.
  std::vector<ReplayData>& replays = rooms[room].replays;
  if (replays.size() < NETWORK_REPLAYS_MAX) replays.push_back(replay);
  broadcast_to_room(enet_packet_create(packet->data, packet->dataLength, ENET_PACKET_FLAG_RELIABLE),
                    room);
}

void NetServer::calculate_update_notifying() {
  if (host == nullptr) return;
  const std::int32_t interval = ticks_per_second * updates_for_notify / updates_per_second;
  for (int i = 0; i < NETWORK_ROOMS_MAX; ++i) {
    Room& room = rooms[i];
    if (!room.game_started || !update_due(now(), room.last_notify_tick, interval)) continue;
    room.last_notify_tick = now();
    broadcast_to_room(create_uint32_message(SKELNET_UPDATES, server_number,
                                            update_count(now(), room.start_tick, updates_per_second,
                                                         ticks_per_second)),
                      static_cast<std::int8_t>(i));
  }
}
