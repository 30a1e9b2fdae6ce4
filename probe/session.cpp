/*
 * Drives one probe run: run() takes the steps in order, each only if the one before returned true,
 * and leave() follows once a connection was made. Every step waits through expect() or next(),
 * which take messages from the client's inbox and, while it is empty, service the client through
 * service_until(). The first failure recorded by fail() becomes the exit status; a stop signal
 * ends any wait without recording one, so an interrupted run exits with PROBE_OK.
 */
#include "probe/session.h"

#include <poll.h>

#include <algorithm>
#include <iomanip>
#include <random>

#include "client/enet_client.h"
#include "client/legacy_client.h"
#include "client/messages.h"
#include "net/protocol.h"
#include "probe/watch_line.h"

namespace {

// The longest the probe sleeps on its socket at once: ENet's resends and pings need a service
// now and then, and a stop signal is seen at the latest this late.
constexpr auto kLongestSleep = std::chrono::milliseconds(50);

// Only the 1.2 dialect's client gets a seed from the system's random device and an explicit
// connect() call here.
std::unique_ptr<Client> make_client(const ENetAddress& server, bool enet12) {
  if (!enet12) return std::make_unique<EnetClient>(server);
  std::random_device seed;
  auto legacy = std::make_unique<LegacyClient>(server, static_cast<std::uint32_t>(seed()));
  legacy->connect();
  return legacy;
}

std::string room_name(int room) { return room == 0 ? "lobby" : std::to_string(room); }

}  // namespace

ProbeSession::ProbeSession(const ProbeOptions& options, std::ostream& out, std::ostream& errors,
                           const std::atomic<bool>& stop)
    : options(options),
      out(out),
      errors(errors),
      stop(stop),
      timeout(std::chrono::seconds(options.timeout_seconds)) {}

ProbeExit ProbeSession::run() {
  if (!connect()) return failure;
  if (shake_hands() && enter_lobby() && move() && chat() && options.watch) watch();
  leave();
  return failure;
}

bool ProbeSession::connect() {
  ENetAddress address{};
  if (enet_address_set_host(&address, options.host.c_str()) < 0)
    return fail(PROBE_UNREACHABLE, "cannot resolve " + options.host);
  address.port = options.port;
  client = make_client(address, options.enet12);
  // The loop ends as soon as the client is connected or disconnected, or at the deadline; only
  // connected counts as reached.
  const auto until = deadline();
  while (!client->connected && !client->disconnected && Clock::now() < until) service_until(until);
  if (!client->connected) {
    return fail(PROBE_UNREACHABLE, "no answer from " + options.host + " port " +
                                       std::to_string(options.port) + " within " +
                                       std::to_string(options.timeout_seconds) + " s");
  }
  const auto welcome = expect({SKELNET_WELCOME_DATA}, "the server's welcome");
  if (!welcome) return false;
  out << "minimum version: " << decode(*welcome).value << std::endl;
  return true;
}

bool ProbeSession::shake_hands() {
  send_welcome();
  // A recheck, which our own minimum version may cause, is answered inside next().
  const auto verdict = expect({SKELNET_ASSIGN_NUMBER}, "a player number");
  if (!verdict) return false;
  client->number = decode(*verdict).player;
  out << "player number: " << client->number << std::endl;
  return true;
}

bool ProbeSession::enter_lobby() {
  client->send(player_data(client->number, -1, 0, options.name));
  // The server first confirms the move into the lobby, then sends the populations; both are
  // awaited in that order, with other messages passed over.
  if (!expect({SKELNET_ROOM_CHANGE}, "the move into the lobby")) return false;
  const auto populations = expect({SKELNET_ROOM_DATA}, "the lobby's room populations");
  if (!populations) return false;
  out << "room   players\n";
  const auto counts = decode(*populations).counts;
  // Only occupied rooms are listed, index 0 being the lobby; setw(7) matches the "room   " header,
  // so 3 players in room 12 print "12     3".
  for (std::size_t room = 0; room < counts.size(); ++room)
    if (counts[room] > 0)
      out << std::left << std::setw(7) << room_name(static_cast<int>(room)) << counts[room] << '\n';
  out << std::flush;
  return true;
}

bool ProbeSession::move() {
  // Neither --join nor --create: nothing to do, and the run goes on.
  if (options.join < 0 && !options.create) return true;
  client->send(options.create ? room_create(client->number)
                              : room_change(client->number, options.join));
  const auto change = expect({SKELNET_ROOM_CHANGE}, options.create ? "a new room" : "the move");
  if (!change) return false;
  // The room number comes from the server's answer, which for --create is the only place it is
  // learnt.
  client->room = decode(*change).room;
  out << "room " << room_name(client->room) << (options.create ? " (new)" : "") << ":\n";
  // Those who were there come first, each in a PLAYER_BEFORE; the room's level ends the list.
  int players = 0;
  for (;;) {
    const auto message = expect({SKELNET_PLAYER_BEFORE, SKELNET_LEVEL_FILE}, "the room's players");
    if (!message) return false;
    const Message player = decode(*message);
    if (player.code == SKELNET_LEVEL_FILE) break;
    if (player.sender == client->number) continue;  // Moving into the room we stand in.
    out << "  player " << player.sender << " \"" << printable(player.text) << '"'
        << (player.ready != 0 ? " ready" : "") << '\n';
    ++players;
  }
  if (players == 0) out << "  nobody else\n";
  out << std::flush;
  return true;
}

bool ProbeSession::chat() {
  if (!options.chat) return true;
  client->send(::chat(client->number, *options.chat));
  const auto until = deadline();
  while (auto message = next(until)) {
    // Only our own line with the same text counts; another player's identical line is passed over,
    // as is every other message.
    const Message line = decode(*message);
    if (line.code == SKELNET_CHAT_MESSAGE && line.sender == client->number &&
        line.text == *options.chat) {
      out << "chat line relayed" << std::endl;
      return true;
    }
  }
  // Interrupted: no failure is recorded, so the run leaves and exits with PROBE_OK.
  if (stop.load()) return false;
  return fail(PROBE_PROTOCOL_ERROR, "the chat line did not come back within " +
                                        std::to_string(options.timeout_seconds) + " s");
}

// time_point::max() never passes, so next() returns only on a stop or a failure; each message is
// printed inside next().
void ProbeSession::watch() {
  while (!stop.load() && failure == PROBE_OK) next(Clock::time_point::max());
}

void ProbeSession::leave() {
  if (!client || !client->connected) return;  // Never connected, or the server let us go.
  // Marks the disconnect as asked for, so next() no longer reports the server closing the
  // connection as a failure.
  leaving = true;
  // After a refusal the server is disconnecting us already: we only see that through, so that
  // it does not keep our slot until we time out.
  if (failure != PROBE_TOO_OLD && failure != PROBE_TOO_NEW) client->disconnect();
  // The wait for the disconnect to complete is bounded by the time-out too.
  const auto until = deadline();
  while (!client->disconnected && Clock::now() < until) service_until(until);
}

std::optional<Bytes> ProbeSession::expect(std::initializer_list<std::uint8_t> codes,
                                          const char* what) {
  const auto until = deadline();
  while (auto message = next(until)) {
    // Messages of other codes are dropped here, though next() has already printed them when
    // watching.
    if (std::find(codes.begin(), codes.end(), message->front()) == codes.end()) continue;
    if (decode(*message).complete) return message;
    fail(PROBE_PROTOCOL_ERROR, std::string("malformed message instead of ") + what);
    return std::nullopt;
  }
  // A stop asked for meanwhile is no failure: the run ends and leaves.
  if (!stop.load())
    fail(PROBE_PROTOCOL_ERROR,
         std::string("no ") + what + " within " + std::to_string(options.timeout_seconds) + " s");
  return std::nullopt;
}

std::optional<Bytes> ProbeSession::next(Clock::time_point until) {
  while (client->inbox.empty()) {
    // A failure, stop or passed deadline ends the wait before a lost connection is looked at.
    if (failure != PROBE_OK || stop.load() || Clock::now() >= until) return std::nullopt;
    if (client->disconnected && !leaving) {
      fail(PROBE_PROTOCOL_ERROR, "the server closed the connection");
      return std::nullopt;
    }
    service_until(until);
  }
  Bytes message = std::move(client->inbox.front());
  client->inbox.pop_front();
  // An empty message has no code, so it is handed on without being printed or decoded.
  if (message.empty()) return message;
  if (options.watch) out << watch_line(message) << std::endl;
  const Message decoded = decode(message);
  // A recheck that arrives before our welcome went out is left alone; shake_hands() sends the
  // welcome itself.
  if (decoded.code == SKELNET_RECHECK && welcomed) send_welcome();
  if (decoded.code == SKELNET_YOU_TOO_OLD || decoded.code == SKELNET_YOU_TOO_NEW) {
    const bool old = decoded.code == SKELNET_YOU_TOO_OLD;
    fail(old ? PROBE_TOO_OLD : PROBE_TOO_NEW,
         std::string("refused as too ") + (old ? "old" : "new") +
             ": the server's minimum version is " + std::to_string(decoded.value));
    // Returning nothing stops the waiting step; leave() then does not disconnect, as the server is
    // doing so.
    return std::nullopt;
  }
  return message;
}

void ProbeSession::service_until(Clock::time_point until) {
  // Serviced before the sleep to send what is queued, and again after it to take in what arrived.
  client->service();
  // The sleep is the time left, cut to between zero and kLongestSleep and rounded up to whole
  // milliseconds: 2 s left sleeps 50 ms, and 0.3 ms left sleeps 1 ms rather than 0.
  const auto left =
      std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), kLongestSleep);
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  pollfd ready{static_cast<int>(client->socket_handle()), POLLIN, 0};
  // A signal cuts the sleep short, so a stop is seen at once.
  poll(&ready, 1, static_cast<int>(milliseconds));
  client->service();
}

void ProbeSession::send_welcome() {
  client->send(
      welcome_data(options.protocol_version, options.client_version, options.minimum_version));
  welcomed = true;
}

bool ProbeSession::fail(ProbeExit exit, const std::string& why) {
  // Only the first failure is kept and printed; returning false lets a step write return
  // fail(...).
  if (failure == PROBE_OK) {
    failure = exit;
    errors << "skelvo-probe: " << why << std::endl;
  }
  return false;
}
