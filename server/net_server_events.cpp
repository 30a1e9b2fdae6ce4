#include "server/net_server.h"

#include "server/rules.h"

void NetServer::calculate() {
  calculate_update_notifying();
  if (host == nullptr) return;
  flood_guard.check_backlogs(*host, now());
  carry_out_cut_offs();
  ENetEvent event;
  int handled = 0;
  // A negative result is ENet's own trouble; the next pass simply tries again.
  while (handled < events_per_pass && service(event, 0) > 0) {
    handle_event(event.type, index_of(event.peer), event.packet);
    ++handled;
  }
  pass_cut_short = handled == events_per_pass;
  // What the hook found in the datagrams read last.
  carry_out_cut_offs();
  // Only a service call that finds no event sends; a pass cut short sends here instead.
  if (pass_cut_short) enet_host_flush(host);
  legacy.sweep();
}

void NetServer::handle_event(ENetEventType type, int p, ENetPacket* packet) {
  switch (type) {
    case ENET_EVENT_TYPE_CONNECT:
      handle_connect(p);
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      handle_disconnect(p);
      break;
    case ENET_EVENT_TYPE_RECEIVE:
      count_received(packet);
      if (flood_guard.admit(p, packet->dataLength, now())) {
        const FloodGuard::Charge charge(flood_guard, p, now());
        handle_message(p, packet);
      }
      carry_out_cut_offs();
      enet_packet_destroy(packet);
      break;
    case ENET_EVENT_TYPE_NONE:
      break;
  }
}

void NetServer::count_received(const ENetPacket* packet) {
  // An empty message has no code to count it under.
  if (packet->dataLength == 0) return;
  ++counts.messages_in[packet->data[0]];
  counts.bytes_in[packet->data[0]] += packet->dataLength;
}

void NetServer::handle_connect(int p) {
  // It goes without an event, so that the lobby is not told of it each time a flooder comes back.
  ENetPeer& peer = host->peers[p];
  if (!flood_guard.open(p, peer.address.host, host->connectedPeers, now())) {
    enet_peer_disconnect_now(&peer, 0);
    return;
  }
  ++counts.connections_accepted;
  connected_at[p] = now();
  log_line(p, ": connect");
  send_to(&peer, create_uint32_message(SKELNET_WELCOME_DATA, server_number,
                                       announced_minimum(minimum_version)));
}

void NetServer::handle_disconnect(int p) {
  const std::int8_t old_room = players[p].room;
  players[p] = empty_player();
  flood_guard.close(p);
  broadcast_to_room(create_message(SKELNET_PLAYER_CLEAR, static_cast<std::int8_t>(p)), old_room);
  rooms_told[p].reset();
  notify_lobby();
  log_line(p, ": disconnect");
}

void NetServer::handle_message(int p, const ENetPacket* packet) {
  // A message too short for what its code needs is dropped before anything is read or changed.
  if (!message_is_complete(packet)) return;
  switch (packet->data[0]) {
    case SKELNET_WELCOME_DATA:
      handle_welcome(p, packet);
      break;
    case SKELNET_ROOM_CHANGE:
      handle_room_change(p, packet);
      break;
    case SKELNET_ROOM_CREATE:
      handle_room_create(p, packet);
      break;
    case SKELNET_PLAYER_DATA:
      handle_player_data(p, packet);
      break;
    case SKELNET_CHAT_MESSAGE:
    case SKELNET_LEVEL_FILE:
    case SKELNET_GAME_END:
      handle_relay(p, packet);
      break;
    case SKELNET_REPLAY_DATA:
      handle_replay_data(p, packet);
      break;
    default:
      break;
  }
}

void NetServer::handle_welcome(int p, const ENetPacket* packet) {
  WelcomeData welcome;
  welcome.read_from(packet);
  log_line(p, ": welcome data");
  switch (judge_welcome(welcome, minimum_version, adopt_new_minimum)) {
    case WelcomeVerdict::kTooOld:
      log_line("  -> too old, he has: ", welcome.version);
      ++counts.refused_too_old;
      refuse(p, SKELNET_YOU_TOO_OLD, SKELNET_SOMEONE_OLD);
      break;
    case WelcomeVerdict::kTooNew:
      log_line("  -> too new, he has: ", welcome.minimum_version);
      ++counts.refused_too_new;
      refuse(p, SKELNET_YOU_TOO_NEW, SKELNET_SOMEONE_NEW);
      break;
    case WelcomeVerdict::kAdopt: {
      log_line("  -> use new minvsn.: ", welcome.minimum_version);
      log_line("  -> recheck all client versions");
      minimum_version = welcome.minimum_version;
      minimum_setter = format_address(host->peers[p].address.host) + ":" +
                       std::to_string(host->peers[p].address.port);
      ++counts.minimum_version_raises;
      send_to_everyone(create_message(SKELNET_RECHECK, server_number));
      break;
    }
    case WelcomeVerdict::kAccepted:
      if (is_player(players[p].number)) {
        log_line("  -> version recheck okay");
        break;
      }
      players[p].number = static_cast<std::int8_t>(p);
      const auto number = static_cast<std::uint8_t>(p);
      send_to(&host->peers[p], create_message(SKELNET_ASSIGN_NUMBER, server_number, 1, &number));
      break;
  }
}

void NetServer::refuse(int p, std::uint8_t reply_code, std::uint8_t notice_code) {
  send_to(&host->peers[p], create_uint32_message(reply_code, server_number, minimum_version));
  // The refusal is delivered before the peer is let go; from here on it no longer counts as
  // connected, so the notice below reaches everybody else.
  enet_peer_disconnect_later(&host->peers[p], 0);
  send_to_everyone(create_message(notice_code, static_cast<std::int8_t>(p)));
}
