/*
 * Implements the Loopback fixture. The constructor opens a server on a free UDP port, and every
 * wait drives pump(), which runs one server pass through serve() and then services each client.
 * serve() checks the server's tables after each pass. Clients are built up in layers: connect,
 * handshake, join into the lobby, then room_of into room 1. sync and drain use a chat echo as a
 * barrier, so earlier messages have arrived before inboxes are read or cleared.
 */
#include "testkit/loopback.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "client/wait.h"
#include "net/protocol.h"
#include "server/rules.h"
#include "testkit/setup.h"

namespace {

// Generous, since the sanitizer build is slow; it only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(10);

}  // namespace

Loopback::Loopback() {
  EXPECT_TRUE(enet_ready());
  // Another process may take the port between the probe and the bind: try again.
  for (int attempt = 0; attempt < 20 && !(server && server->is_open()); ++attempt) {
    port = free_udp_port();
    server =
        std::make_unique<NetServer>(true, port, NETWORK_UPDATES_PER_SECOND, &ticks, log, kSeed);
  }
  EXPECT_TRUE(server->is_open()) << "no free loopback port for the server";
}

Loopback::~Loopback() {
  // Declared order would destroy the clients before the server, so the server is reset explicitly
  // and goes first.
  server.reset();
  clients.clear();
}

void Loopback::TearDown() {
  if (server) {
    EXPECT_EQ(server->broken_invariant(), "");
  }
}

void Loopback::pump() {
  serve();
  for (auto& client : clients) client->service();
}

void Loopback::serve() {
  if (!server) return;
  server->calculate();
  ++passes;
  // Passes are counted even after a break. If pass 37 breaks the tables, the failure names pass 37
  // and later passes stay silent.
  if (reported_broken) return;
  const std::string fault = server->broken_invariant();
  if (fault.empty()) return;
  reported_broken = true;
  ADD_FAILURE() << "pass " << passes << " broke the server's tables: " << fault;
}

::testing::AssertionResult Loopback::wait_until(const std::function<bool()>& done,
                                                const std::string& what) {
  // Delegates to the free wait_until, with pump() as the step and the ten-second bound.
  if (::wait_until(
          done, [this] { pump(); }, kWaitBound))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timed out waiting for " << what;
}

Wait Loopback::steps() {
  return Wait{[this] { pump(); }, kWaitBound};
}

EnetClient& Loopback::connect(std::uint32_t from) {
  clients.push_back(std::make_unique<EnetClient>(port, 2, from));
  EnetClient& client = *clients.back();
  EXPECT_TRUE(await_welcome(client, steps())) << "no connection and welcome";
  return client;
}

void Loopback::handshake(Client& client, std::uint32_t version) {
  const std::optional<Bytes> verdict = ::handshake(client, steps(), version);
  EXPECT_TRUE(verdict && (*verdict)[0] == SKELNET_ASSIGN_NUMBER) << "no number assigned";
}

EnetClient& Loopback::join(std::uint32_t from) {
  EnetClient& client = connect(from);
  handshake(client);
  EXPECT_TRUE(enter_lobby(client, "player", steps())) << "no lobby entry";
  return client;
}

std::vector<EnetClient*> Loopback::room_of(int n) {
  std::vector<EnetClient*> room;
  for (int i = 0; i < n; ++i) room.push_back(&join());
  // The exact bytes each member waits for, confirming its move into room 1.
  const Bytes moved = {SKELNET_ROOM_CHANGE, 127, 1};
  for (EnetClient* client : room) {
    // Members go one at a time: the front client creates the room, and each later one sends only
    // after the previous member saw its confirmation.
    client->send(client == room.front() ? room_create(client->number)
                                        : room_change(client->number, 1));
    // Everyone after the creator must find room 1 already made.
    EXPECT_TRUE(wait_until(
        [&] {
          return std::find(client->inbox.begin(), client->inbox.end(), moved) !=
                 client->inbox.end();
        },
        "the move into room 1"));
  }
  // Leaves empty inboxes and an empty log for the test that follows.
  drain(room);
  take_log();
  return room;
}

Bytes Loopback::next(Client& client) {
  if (!wait_until([&] { return !client.inbox.empty(); }, "a message")) return {};
  Bytes bytes = client.inbox.front();
  client.inbox.pop_front();
  return bytes;
}

Bytes Loopback::next_with_code(Client& client, std::uint8_t code) {
  Bytes bytes = next(client);
  EXPECT_FALSE(bytes.empty()) << "expected code " << int{code};
  if (!bytes.empty()) {
    EXPECT_EQ(int{bytes[0]}, int{code});
  }
  return bytes;
}

std::vector<std::vector<Bytes>> Loopback::sync(const std::vector<EnetClient*>& room) {
  // The counter makes each marker unique across calls in the process, so an echo left over from an
  // earlier sync cannot satisfy this one.
  static int serial = 0;
  EnetClient& speaker = *room.front();
  const Bytes marker = chat(speaker.number, "sync " + std::to_string(++serial));
  speaker.send(marker);
  auto has_marker = [&](const EnetClient* client) {
    for (const Bytes& bytes : client->inbox)
      if (bytes == marker) return true;
    return false;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        for (const EnetClient* client : room)
          if (!has_marker(client)) return false;
        return true;
      },
      "the sync echo"));
  // Messages before the marker are kept in order and the marker is removed; anything after it
  // stays queued. An inbox of [a, b, marker, c] gives [a, b] and leaves [c].
  std::vector<std::vector<Bytes>> before;
  for (EnetClient* client : room) {
    before.emplace_back();
    while (!client->inbox.empty()) {
      Bytes bytes = client->inbox.front();
      client->inbox.pop_front();
      if (bytes == marker) break;
      before.back().push_back(bytes);
    }
  }
  return before;
}

void Loopback::drain(const std::vector<EnetClient*>& room) {
  sync(room);
  // Also clears whatever arrived after the marker.
  for (EnetClient* client : room) client->inbox.clear();
}

std::vector<std::string> Loopback::take_log() {
  const std::string all = log.str();
  std::vector<std::string> lines;
  // log_read marks the end of the last complete line handed out, so a line without its newline
  // waits for a later call. For example, "x\ny" from 0 returns {"x"} and sets log_read to 2.
  std::size_t start = log_read;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  log_read = start;
  return lines;
}

// Afterwards serve() returns at once and TearDown skips the table check.
void Loopback::stop_server() { server.reset(); }
