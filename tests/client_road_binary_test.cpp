// The road of one client through the real program, from connection to disconnection, with a
// second client to share a room and a game. The program runs as a child on its fixed port with
// its own 15 Hz clock; every wait is bounded by wall time and pumps the clients meanwhile. The
// same road is also travelled through a proxy that loses, repeats, delays and reorders datagrams.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/protocol.h"
#include "testkit/loopback.h"
#include "testkit/lossy_proxy.h"
#include "testkit/program_wait.h"
#include "testkit/setup.h"

namespace {

class ClientRoad : public ::testing::Test {
 protected:
  ClientRoad() { EXPECT_TRUE(enet_ready()); }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    return wait_with_program(
        *program, clients,
        [&] {
          if (proxy) proxy->pump();
          return done();
        },
        what);
  }

  // From now on the clients reach the program through a lossy proxy.
  void use_proxy(double share) {
    proxy = std::make_unique<LossyProxy>(NETWORK_PORT, LossShares::each(share), 20091101);
    ASSERT_TRUE(proxy->ok());
    port = proxy->port();
  }

  void travel_the_road();

  // A new client once its connection has completed; the next one connects only after it, so
  // that peer indices follow the order of the calls.
  EnetClient& connect() {
    EnetClient& client = *clients.emplace_back(std::make_unique<EnetClient>(port));
    EXPECT_TRUE(wait_until([&] { return client.connected; }, "a connection"));
    return client;
  }

  // Moves the update notifications at the front of the inbox to `counts`.
  void take_updates(EnetClient& client) {
    while (!client.inbox.empty()) {
      const Bytes& u = client.inbox.front();
      if (u.size() != 6 || u[0] != SKELNET_UPDATES || u[1] != 127) return;
      counts[&client].push_back(std::uint32_t{u[2]} << 24 | std::uint32_t{u[3]} << 16 |
                                std::uint32_t{u[4]} << 8 | u[5]);
      client.inbox.pop_front();
    }
  }

  // The next message other than SKELNET_UPDATES; empty when none comes.
  Bytes next(EnetClient& client) {
    const bool arrived = wait_until(
        [&] {
          take_updates(client);
          return !client.inbox.empty();
        },
        "a message");
    if (!arrived) return {};
    Bytes bytes = client.inbox.front();
    client.inbox.pop_front();
    return bytes;
  }

  std::vector<std::string> next_described(EnetClient& client, std::size_t n) {
    std::vector<std::string> texts;
    while (texts.size() < n) texts.push_back(describe(next(client)));
    return texts;
  }

  // Sends the message and checks that each of `receivers` gets exactly it next.
  void relayed(EnetClient& sender, const Bytes& message,
               const std::vector<EnetClient*>& receivers) {
    sender.send(message);
    for (EnetClient* client : receivers) EXPECT_EQ(next(*client), message);
  }

  // Whether the log holds these lines in this order, others in between.
  bool logged_in_order(const std::vector<std::string>& lines) const {
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = program->out.find("\n" + line + "\n", at);
      if (at == std::string::npos) return false;
      at += line.size() + 1;
    }
    return true;
  }

  std::unique_ptr<ChildProcess> program = start_program(SKELVOSERV_BINARY);
  std::unique_ptr<LossyProxy> proxy;  // Null: the clients talk to the program directly.
  std::uint16_t port = NETWORK_PORT;
  std::vector<std::unique_ptr<EnetClient>> clients;
  std::map<const EnetClient*, std::vector<std::uint32_t>> counts;
};

void ClientRoad::travel_the_road() {
  ASSERT_TRUE(program->started());
  // Only after the banner is the port surely ours and not another server's.
  ASSERT_TRUE(wait_until([&] { return program->out.find('\n') != std::string::npos; },
                         "the banner (is port 22934 free?)"));
  ASSERT_EQ(program->out, "This is the dedicated Skelvo server. Press [ESC] to exit.\n");
  const Bytes welcome = server_welcome();
  using Texts = std::vector<std::string>;

  // Connection, welcome, handshake and the first record bring each client into the lobby.
  EnetClient& a = connect();
  EXPECT_EQ(next(a), welcome);
  a.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  EXPECT_EQ(next(a), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 0}));
  a.send(player_data(0, 255, 0, "alice"));
  EXPECT_EQ(next_described(a, 3), (Texts{"room change 0", "level '' from 127", "room data 0:1"}));

  EnetClient& b = connect();
  EXPECT_EQ(next(b), welcome);
  b.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  EXPECT_EQ(next(b), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 1}));
  b.send(player_data(1, 255, 0, "bob"));
  EXPECT_EQ(next_described(b, 4), (Texts{"room change 0", "player before 0 room 0 ready 0",
                                         "level '' from 127", "room data 0:2"}));
  EXPECT_EQ(next_described(a, 2), (Texts{"player data 1 room 0 ready 0", "room data 0:2"}));

  // One opens a room, the other follows.
  a.send(room_create(0));
  EXPECT_EQ(next_described(a, 2), (Texts{"room change 1", "level '' from 127"}));
  EXPECT_EQ(next_described(b, 2), (Texts{"out to 0 1", "room data 0:1 1:1"}));
  b.send(room_change(1, 1));
  EXPECT_EQ(next_described(b, 3),
            (Texts{"room change 1", "player before 0 room 1 ready 0", "level '' from 127"}));
  EXPECT_EQ(describe(next(a)), "player data 1 room 1 ready 0");

  // Level, chat and readiness reach both; the second ready starts the game.
  relayed(a, level_file(0, "hills and caves"), {&a, &b});
  relayed(b, chat(1, "ready when you are"), {&a, &b});
  relayed(a, player_data(0, 1, 1, "alice"), {&a, &b});
  relayed(b, player_data(1, 1, 1, "bob"), {&a, &b});
  const Bytes start = next(a);
  ASSERT_EQ(start.size(), 5u);
  EXPECT_EQ(Bytes(start.begin(), start.begin() + 3), (Bytes{SKELNET_GAME_START, 127, 2}));
  EXPECT_EQ(start[3] + start[4], 1);
  EXPECT_EQ(next(b), start);

  // The game's clock reaches both, counting up.
  ASSERT_TRUE(wait_until(
      [&] {
        take_updates(a);
        take_updates(b);
        return counts[&a].size() >= 3 && counts[&b].size() >= 3;
      },
      "three update notifications each"));
  for (EnetClient* client : {&a, &b}) {
    const std::vector<std::uint32_t>& seen = counts[client];
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end())
        << ::testing::PrintToString(seen);
  }

  // Replay actions are echoed to both; a departure is told to whoever stays.
  relayed(a, replay_data(0, 4, 120, 7), {&a, &b});
  b.disconnect();
  ASSERT_TRUE(wait_until([&] { return b.disconnected; }, "the second client to go"));
  EXPECT_EQ(next(a), (Bytes{SKELNET_PLAYER_CLEAR, 1}));

  ASSERT_TRUE(wait_until([&] { return program->out.find("1: disconnect\n") != std::string::npos; },
                         "the departure in the log"));
  EXPECT_TRUE(logged_in_order(
      {"0: connect", "0: welcome data", "0: player data", "Player 0 switches into room 0.",
       "1: connect", "1: welcome data", "1: player data", "Player 1 switches into room 0.",
       "0: creating a new room", "  -> room 1", "Player 0 switches into room 1.",
       "Player 1 switches into room 1.", "0: level file", "0: player data", "1: player data",
       "Starting game in room 1", "1: disconnect"}))
      << program->out;

  // The program waits for the client's answer to its kick and resends it meanwhile, so the kick
  // gets through a lossy network too.
  program->send_signal(SIGTERM);
  ASSERT_TRUE(
      wait_until([&] { return !program->running() && a.disconnected; }, "the kick and the end"));
  // Standard error is captured, so show it when the end was not clean.
  ASSERT_TRUE(WIFEXITED(program->status)) << program->err;
  EXPECT_EQ(WEXITSTATUS(program->status), 0) << program->err;
}

TEST_F(ClientRoad, TwoClientsMeetPlayAndPart) { travel_the_road(); }

TEST_F(ClientRoad, TwoClientsMeetPlayAndPartOverALossyNetwork) {
  use_proxy(0.05);
  travel_the_road();
}

}  // namespace
