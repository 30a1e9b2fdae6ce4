#include "server/net_server.h"

#include <cstring>

#include "server/rules.h"

void NetServer::put_player_into_room(std::int8_t p, std::int8_t r) {
  if (host == nullptr) return;
  log_line("Player ", p, " switches into room ", r, ".");
  ENetPeer* peer = peer_of(p);

  const auto room = static_cast<std::uint8_t>(r);
  send_to(peer, create_message(SKELNET_ROOM_CHANGE, server_number, 1, &room));

  for (const PlayerData& player : players) {
    if (player.room != r || !is_player(player.number)) continue;
    ENetPacket* before = player.create_packet();
    before->data[0] = SKELNET_PLAYER_BEFORE;
    send_to(peer, before);
    log_line("  -> send info about player ", player.number);
  }

  // The room hears of the newcomer before the table changes, so the mover is among the
  // receivers only when it already stood there; the copy still shows its old readiness.
  PlayerData moved = players[p];
  moved.room = r;
  broadcast_to_room(moved.create_packet(), r);
  rooms_told[p].set(static_cast<std::size_t>(r));

  const std::int8_t old_room = players[p].room;
  players[p].room = r;
  players[p].ready = 0;
  send_level_to(peer, server_number);

  broadcast_to_room(create_message(SKELNET_PLAYER_OUT_TO, p, 1, &room), old_room);
  if (old_room != r && is_room(old_room)) rooms_told[p].reset(static_cast<std::size_t>(old_room));

  set_nobody_ready(old_room);
  set_nobody_ready(r);
  notify_lobby();
}

void NetServer::notify_lobby() {
  const auto counts = count_room_populations(players);
  lobby_told = counts;
  broadcast_to_room(create_message(SKELNET_ROOM_DATA, server_number, counts.size(), counts.data()),
                    0);
}

void NetServer::send_level_to(ENetPeer* peer, std::int8_t n) {
  if (host == nullptr || peer == nullptr) return;
  const std::int8_t room = players[index_of(peer)].room;
  if (!is_room(room)) return;
  const std::string& level = rooms[room].level;
  // The text with its NUL, which a std::string holds at its end.
  send_to(peer, create_message(SKELNET_LEVEL_FILE, n, level.size() + 1, level.c_str()));
  log_line("  -> submitting current level");
}

void NetServer::set_nobody_ready(std::int8_t r) {
  for (PlayerData& player : players)
    if (player.room == r) player.ready = 0;
}

bool NetServer::may_move(int p, std::int8_t number) const {
  // Only a player moves itself. A peer without a number would stand in its room uncounted by
  // the lobby and shown to the room as player 255.
  return number == p && players[p].number == number;
}

void NetServer::handle_room_change(int p, const ENetPacket* packet) {
  const auto number = static_cast<std::int8_t>(packet->data[1]);
  const auto room = static_cast<std::int8_t>(packet->data[2]);
  if (!may_move(p, number) || !is_room(room)) return;
  put_player_into_room(number, room);
}

void NetServer::handle_room_create(int p, const ENetPacket* packet) {
  log_line(p, ": creating a new room");
  const auto number = static_cast<std::int8_t>(packet->data[1]);
  if (!may_move(p, number)) return;
  const int room = lowest_free_room(players);
  if (room < 0) return;
  rooms[room] = Room();
  log_line("  -> room ", room);
  put_player_into_room(number, static_cast<std::int8_t>(room));
}

void NetServer::handle_relay(int p, const ENetPacket* packet) {
  const std::int8_t room = players[p].room;
  if (packet->data[0] == SKELNET_LEVEL_FILE) log_line(p, ": level file");
  // A player in no room has nobody to tell and no room to keep a level for.
  if (!is_room(room)) return;
  if (packet->data[0] == SKELNET_LEVEL_FILE) {
    // The text ends at its first NUL, which the message is known to hold.
    rooms[room].level.assign(reinterpret_cast<const char*>(packet->data + 2));
    set_nobody_ready(room);
  }
  broadcast_to_room(enet_packet_create(packet->data, packet->dataLength, ENET_PACKET_FLAG_RELIABLE),
                    room);
}
