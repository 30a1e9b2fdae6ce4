// The real program stopped by a signal, idle with a full lobby or busy: several players flooding
// it with chat and replay actions, and the stop arriving in the middle. Every client must learn
// of its kick at once, and the program must end cleanly, leak check included.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/loopback.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"

namespace {

constexpr int kClients = NETWORK_PLAYERS_MAX;  // Every slot.
constexpr int kFlooders = 8;
constexpr auto kFloodTime = std::chrono::seconds(1);
constexpr auto kSettleTime = std::chrono::seconds(NETWORK_FLOOD_BURST_SECONDS);
constexpr auto kPortBound = std::chrono::seconds(30);
// Well below ENet's timeout of five seconds: a client that needs longer was not kicked, it gave
// up on a silent server.
constexpr auto kKickBound = std::chrono::seconds(3);

const Bytes* find_code(const EnetClient& client, std::uint8_t code) {
  for (const Bytes& message : client.inbox)
    if (message[0] == code) return &message;
  return nullptr;
}

// A room population table that counts `count` players in the lobby.
bool lobby_counted(const EnetClient& client, int count) {
  for (const Bytes& message : client.inbox)
    if (message.size() == SKELNET_ROOM_DATA_LENGTH && message[0] == SKELNET_ROOM_DATA &&
        message[2] == count)
      return true;
  return false;
}

class ShutdownUnderLoad : public ::testing::Test {
 protected:
  ShutdownUnderLoad() { EXPECT_TRUE(enet_ready()); }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    return wait_with_program(*server, clients, done, what);
  }

  bool all(const std::function<bool(const EnetClient&)>& holds) const {
    for (const auto& client : clients)
      if (!holds(*client)) return false;
    return true;
  }

  // Starts the program and brings kClients clients into its lobby, all at once.
  void fill_lobby() {
    // Other test programs on the machine may hold the fixed port for a while: start again.
    const auto give_up = std::chrono::steady_clock::now() + kPortBound;
    do {
      server = start_program(SKELVOSERV_BINARY);
      ASSERT_TRUE(server->started());
      ASSERT_TRUE(wait_until(
          [&] { return server->out.find('\n') != std::string::npos || !server->running(); },
          "the banner"));
    } while (!server->running() && std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(server->running()) << server->err;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::make_unique<EnetClient>(NETWORK_PORT));
    ASSERT_TRUE(wait_until(
        [&] { return all([](const EnetClient& c) { return c.connected && !c.inbox.empty(); }); },
        "every connection"));

    for (auto& client : clients)
      client->send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
    ASSERT_TRUE(wait_until(
        [&] {
          return all(
              [](const EnetClient& c) { return find_code(c, SKELNET_ASSIGN_NUMBER) != nullptr; });
        },
        "every number"));
    for (auto& client : clients) {
      client->number = (*find_code(*client, SKELNET_ASSIGN_NUMBER))[2];
      client->inbox.clear();
      client->send(player_data(client->number, 255, 0));
    }
    // The last one in makes every lobby table count them all. Inboxes are emptied on the way.
    std::vector<bool> counted(clients.size(), false);
    ASSERT_TRUE(wait_until(
        [&] {
          for (std::size_t i = 0; i < clients.size(); ++i) {
            if (lobby_counted(*clients[i], kClients)) counted[i] = true;
            clients[i]->inbox.clear();
          }
          return std::find(counted.begin(), counted.end(), false) == counted.end();
        },
        "the full lobby"));
  }

  // Services the first `count` clients once (all by default); drops what they received and notes
  // the disconnect commands that came off the wire. Returns how many messages arrived.
  std::size_t service_all(std::size_t count = kClients) {
    std::size_t received = 0;
    for (std::size_t i = 0; i < count; ++i) {
      EnetClient& client = *clients[i];
      client.service();
      received += client.inbox.size();
      client.inbox.clear();
      for (const Bytes& datagram : client.wire)
        if (datagram == Bytes{0xFF}) kicked[i] = true;
      client.wire.clear();
    }
    server->pump();
    return received;
  }

  void flood(int serial) {
    for (int i = 0; i < kFlooders; ++i) {
      EnetClient& client = *clients[i];
      client.send(chat(client.number, "flood " + std::to_string(serial)));
      client.send(replay_data(client.number, 1, static_cast<std::uint32_t>(serial), 7));
    }
  }

  std::unique_ptr<ChildProcess> server;
  std::vector<std::unique_ptr<EnetClient>> clients;
  std::vector<bool> kicked;
};

TEST_F(ShutdownUnderLoad, StopSignalKicksEveryClientAndExitsCleanly) {
  struct Case {
    int signal;
    bool flooded;
    // Only the flooders read during the flood: the others stop acknowledging, their backlogs
    // grow without end, and the flood arrives faster than any pass can fan it out.
    bool others_read;
  };
  const Case cases[] = {
      {SIGTERM, true, true}, {SIGINT, true, false}, {SIGTERM, false, true}, {SIGINT, false, true}};
  for (const Case& c : cases) {
    const int signal = c.signal;
    SCOPED_TRACE(std::string(strsignal(signal)) + (!c.flooded ? ", idle"
                                                   : c.others_read
                                                       ? ", everyone reading"
                                                       : ", only the flooders reading"));
    clients.clear();
    fill_lobby();
    if (HasFatalFailure()) return;
    kicked.assign(clients.size(), false);
    for (auto& client : clients) client->record_wire();
    // A connection earns its full budgets over its first seconds; the flood is of players who
    // have been in the lobby that long.
    const auto settled = std::chrono::steady_clock::now() + kSettleTime;
    while (c.flooded && std::chrono::steady_clock::now() < settled) service_all();

    // The flood goes on until the clients are gone, so the stop finds the server fanning out.
    int serial = 0;
    std::size_t received = 0;
    const auto flood_end = std::chrono::steady_clock::now() + kFloodTime;
    while (c.flooded && std::chrono::steady_clock::now() < flood_end) {
      flood(++serial);
      received += service_all(c.others_read ? clients.size() : kFlooders);
    }
    if (c.flooded) {
      EXPECT_GT(received, static_cast<std::size_t>(kFlooders * kClients))
          << "the flood never got going";
    }

    server->send_signal(signal);
    const auto stop = std::chrono::steady_clock::now();
    auto all_gone = [&] {
      return !server->running() && all([](const EnetClient& c) { return c.disconnected; });
    };
    while (!all_gone() && std::chrono::steady_clock::now() - stop < kKickBound) {
      if (c.flooded) flood(++serial);
      service_all();
    }
    std::size_t gone = 0, told = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->disconnected) ++gone;
      if (kicked[i]) ++told;
    }
    EXPECT_EQ(gone, clients.size()) << "clients disconnected within the bound";
    EXPECT_EQ(told, clients.size()) << "clients that received the disconnect command";
    // Whatever became of the clients, the program's own end is still worth seeing.
    ASSERT_TRUE(wait_until([&] { return !server->running(); }, "the program to end"));
    ASSERT_TRUE(WIFEXITED(server->status)) << server->err;
    EXPECT_EQ(WEXITSTATUS(server->status), 0) << server->err;
    EXPECT_EQ(server->err, "");
  }
}

}  // namespace
