// The steps of a client's road through the server, each with a bounded wait: the welcome, the
// handshake, the lobby, a room, a chat line, the goodbye. They work on a client of either
// dialect; the tests, the tools and the probe build on them. One thread.

#ifndef CLIENT_STEPS_H_
#define CLIENT_STEPS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/messages.h"

// How a step waits: `pump` runs on each round after the client's own service (an in-process
// server, other clients; it may also wait briefly on the socket), for at most `bound`.
struct Wait {
  std::function<void()> pump;
  std::chrono::steady_clock::duration bound = std::chrono::seconds(5);
};

// Services the client and pumps until `done` holds; says whether it did in time.
bool wait_for(Client& client, const std::function<bool()>& done, const Wait& wait);

// Waits for a message whose code is one of `codes` and takes it off the inbox, with everything
// that came before it, which goes to `skipped` when given. Nothing when none came in time or
// the client was disconnected first.
std::optional<Bytes> take_code(Client& client, std::initializer_list<std::uint8_t> codes,
                               const Wait& wait, std::vector<Bytes>* skipped = nullptr);

// Waits for the connection and the server's welcome, which it takes off the inbox.
std::optional<Bytes> await_welcome(Client& client, const Wait& wait);
// Sends the client's welcome data and waits for the verdict: sets client.number and returns the
// SKELNET_ASSIGN_NUMBER when accepted; returns a SKELNET_YOU_TOO_OLD or _NEW when refused.
std::optional<Bytes> handshake(Client& client, const Wait& wait,
                               std::uint32_t version = kClientVersion);
// Sends the player's description without a room and waits for the move into the lobby and its
// populations; the inbox is drained. Requires: a number.
bool enter_lobby(Client& client, const std::string& name, const Wait& wait);
// Asks for a new room and waits for the move into it; returns the room, -1 when none came. What
// the room says about the newcomer stays in the inbox.
int create_room(Client& client, const Wait& wait);
// Asks to move into `room` and waits for the move; false when the server did not move us.
bool change_room(Client& client, int room, const Wait& wait);
// Sends a chat line and waits for its echo, which proves that everything the server sent
// before it has arrived; returns those earlier messages, nothing when the echo did not come.
std::optional<std::vector<Bytes>> say(Client& client, const std::string& text, const Wait& wait);
// Disconnects and waits until the server has acknowledged it.
bool leave(Client& client, const Wait& wait);

// The whole road into the lobby: welcome, handshake, lobby entry.
bool join(Client& client, const std::string& name, const Wait& wait);

#endif  // CLIENT_STEPS_H_
