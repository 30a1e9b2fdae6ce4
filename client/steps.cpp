/*
 * The steps of a client through the server, each sending through the Client interface and then
 * waiting with wait_for, which alternates client.service() with the caller's pump until a
 * condition over the inbox, connected or disconnected holds or the bound passes. take_code is the
 * shared wait: it scans the inbox from where it last stopped, then removes the message it found
 * and everything before it. join chains await_welcome, handshake and enter_lobby; the later steps
 * send client.number, which only handshake sets.
 */
#include "client/steps.h"

#include <algorithm>

#include "client/wait.h"
#include "net/protocol.h"

bool wait_for(Client& client, const std::function<bool()>& done, const Wait& wait) {
  return wait_until(
      done,
      [&] {
        // The client is serviced before the pump on each round; `done` is checked first, so a
        // condition already true costs no service.
        client.service();
        if (wait.pump) wait.pump();
      },
      wait.bound);
}

std::optional<Bytes> take_code(Client& client, std::initializer_list<std::uint8_t> codes,
                               const Wait& wait, std::vector<Bytes>* skipped) {
  auto wanted = [&](const Bytes& message) {
    return !message.empty() && std::find(codes.begin(), codes.end(), message[0]) != codes.end();
  };
  // Looks only at what arrived since the last look. A disconnected client gets nothing more, so
  // the wait ends there rather than at its bound.
  std::size_t looked = 0;
  const bool ended = wait_for(
      client,
      [&] {
        for (; looked < client.inbox.size(); ++looked)
          if (wanted(client.inbox[looked])) return true;
        return client.disconnected;
      },
      wait);
  // Nothing when time ran out, or when the wait ended on disconnection with no wanted message,
  // which leaves `looked` at the inbox's size.
  if (!ended || looked == client.inbox.size()) return std::nullopt;
  // The found message sits at index `looked`: found at 2, messages 0 and 1 are skipped first.
  for (std::size_t i = 0; i < looked; ++i) {
    if (skipped != nullptr) skipped->push_back(std::move(client.inbox.front()));
    client.inbox.pop_front();
  }
  Bytes found = std::move(client.inbox.front());
  client.inbox.pop_front();
  return found;
}

std::optional<Bytes> await_welcome(Client& client, const Wait& wait) {
  // Either outcome ends the wait, but only a connection goes on to the welcome.
  if (!wait_for(
          client, [&] { return client.connected || client.disconnected; }, wait) ||
      !client.connected)
    return std::nullopt;
  return take_code(client, {SKELNET_WELCOME_DATA}, wait);
}

std::optional<Bytes> handshake(Client& client, const Wait& wait, std::uint32_t version) {
  // States a minimum version of 0.
  client.send(welcome_data(NETWORK_PROTOCOL_VERSION, version, 0));
  std::optional<Bytes> verdict =
      take_code(client, {SKELNET_ASSIGN_NUMBER, SKELNET_YOU_TOO_OLD, SKELNET_YOU_TOO_NEW}, wait);
  if (verdict && (*verdict)[0] == SKELNET_ASSIGN_NUMBER) {
    const Message assign = decode(*verdict);
    // client.number changes only for a complete assign; otherwise it keeps its earlier value.
    if (assign.complete) client.number = assign.player;
  }
  return verdict;
}

bool enter_lobby(Client& client, const std::string& name, const Wait& wait) {
  client.send(player_data(client.number, NETWORK_NO_ROOM, 0, name));
  // The move into the lobby ends with the room populations.
  if (!take_code(client, {SKELNET_ROOM_DATA}, wait)) return false;
  // Whatever arrived with the move into the lobby is discarded with the inbox.
  client.room = 0;
  client.inbox.clear();
  return true;
}

namespace {

// Waits for the server to move the client; returns the room, -1 when no move came.
int await_move(Client& client, const Wait& wait) {
  const std::optional<Bytes> change = take_code(client, {SKELNET_ROOM_CHANGE}, wait);
  if (!change) return -1;
  const Message move = decode(*change);
  if (!move.complete) return -1;
  // client.room follows any complete move, even one into a room other than the one asked for.
  client.room = move.room;
  return move.room;
}

}  // namespace

int create_room(Client& client, const Wait& wait) {
  client.send(room_create(client.number));
  return await_move(client, wait);
}

bool change_room(Client& client, int room, const Wait& wait) {
  client.send(room_change(client.number, room));
  return await_move(client, wait) == room;
}

std::optional<std::vector<Bytes>> say(Client& client, const std::string& text, const Wait& wait) {
  const Bytes line = chat(client.number, text);
  client.send(line);
  std::vector<Bytes> before;
  const bool echoed = wait_for(
      client,
      [&] {
        // Drains the inbox as it scans, keeping non-matching messages in `before`.
        while (!client.inbox.empty()) {
          Bytes message = std::move(client.inbox.front());
          client.inbox.pop_front();
          // The echo is recognised by comparing bytes with the line sent.
          if (message == line) return true;
          before.push_back(std::move(message));
        }
        return false;
      },
      wait);
  if (!echoed) {
    // Nothing is lost: what came stays for the caller to see.
    client.inbox.insert(client.inbox.begin(), before.begin(), before.end());
    return std::nullopt;
  }
  return before;
}

bool leave(Client& client, const Wait& wait) {
  client.disconnect();
  return wait_for(
      client, [&] { return client.disconnected; }, wait);
}

bool join(Client& client, const std::string& name, const Wait& wait) {
  if (!await_welcome(client, wait)) return false;
  const std::optional<Bytes> verdict = handshake(client, wait);
  // A refusal from the server counts as failure, like no verdict.
  if (!verdict || (*verdict)[0] != SKELNET_ASSIGN_NUMBER) return false;
  return enter_lobby(client, name, wait);
}
