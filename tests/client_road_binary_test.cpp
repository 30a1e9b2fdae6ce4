// The road of one client through the real program, from connection to disconnection, with a
// second client to share a room and a game. The program runs as a child on its fixed port with
// its own 15 Hz clock; every wait is bounded by wall time and pumps the clients meanwhile.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "net/protocol.h"
#include "tests/loopback.h"

extern char** environ;

namespace {

constexpr std::uint16_t kPort = 22934;
// The sanitizer build is slow; the bound only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(20);

// skelvoserv as a child with standard input from /dev/null and standard output on a pipe. Without
// DISPLAY it runs without Allegro, as on a server, whatever machine runs the tests.
class Program {
 public:
  Program() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> env;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "DISPLAY=", 8) != 0) env.push_back(*variable);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SKELVOSERV_BINARY), nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_fd = out[0];
  }

  ~Program() {
    if (running()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid > 0; }
  bool running() const { return pid > 0 && !ended; }
  void stop() const { kill(pid, SIGTERM); }

  // Takes in what the child wrote, waiting at most a millisecond for it, and notes its end.
  void pump() {
    if (out_fd >= 0) {
      pollfd ready{out_fd, POLLIN, 0};
      if (poll(&ready, 1, 1) == 1) {
        char bytes[4096];
        const ssize_t count = read(out_fd, bytes, sizeof bytes);
        if (count > 0) {
          out.append(bytes, static_cast<std::size_t>(count));
        } else {
          close(out_fd);
          out_fd = -1;
        }
      }
    }
    if (running() && waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }

  std::string out;  // Standard output so far.
  int status = 0;   // From waitpid, once ended.

 private:
  pid_t pid = -1;
  int out_fd = -1;
  bool ended = false;
};

class ClientRoad : public ::testing::Test {
 protected:
  ClientRoad() {
    static const int enet = enet_initialize();
    EXPECT_EQ(enet, 0);
  }

  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure()
               << "timed out waiting for " << what << "\nstandard output:\n"
               << program.out;
      for (auto& client : clients) client->service();
      program.pump();
    }
    return ::testing::AssertionSuccess();
  }

  // A new client once its connection has completed; the next one connects only after it, so
  // that peer indices follow the order of the calls.
  TestClient& connect() {
    TestClient& client = *clients.emplace_back(std::make_unique<TestClient>(kPort));
    EXPECT_TRUE(wait_until([&] { return client.connected; }, "a connection"));
    return client;
  }

  // Moves the update notifications at the front of the inbox to `counts`.
  void take_updates(TestClient& client) {
    while (!client.inbox.empty()) {
      const Bytes& u = client.inbox.front();
      if (u.size() != 6 || u[0] != SKELNET_UPDATES || u[1] != 127) return;
      counts[&client].push_back(std::uint32_t{u[2]} << 24 | std::uint32_t{u[3]} << 16 |
                                std::uint32_t{u[4]} << 8 | u[5]);
      client.inbox.pop_front();
    }
  }

  // The next message other than SKELNET_UPDATES; empty when none comes.
  Bytes next(TestClient& client) {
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

  std::vector<std::string> next_described(TestClient& client, std::size_t n) {
    std::vector<std::string> texts;
    while (texts.size() < n) texts.push_back(describe(next(client)));
    return texts;
  }

  // Sends the message and checks that each of `receivers` gets exactly it next.
  void relayed(TestClient& sender, const Bytes& message,
               const std::vector<TestClient*>& receivers) {
    sender.send(message);
    for (TestClient* client : receivers) EXPECT_EQ(next(*client), message);
  }

  // Whether the log holds these lines in this order, others in between.
  bool logged_in_order(const std::vector<std::string>& lines) const {
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = program.out.find("\n" + line + "\n", at);
      if (at == std::string::npos) return false;
      at += line.size() + 1;
    }
    return true;
  }

  Program program;
  std::vector<std::unique_ptr<TestClient>> clients;
  std::map<const TestClient*, std::vector<std::uint32_t>> counts;
};

TEST_F(ClientRoad, TwoClientsMeetPlayAndPart) {
  ASSERT_TRUE(program.started());
  // Only after the banner is the port surely ours and not another server's.
  ASSERT_TRUE(wait_until([&] { return program.out.find('\n') != std::string::npos; },
                         "the banner (is port 22934 free?)"));
  ASSERT_EQ(program.out, "This is the dedicated Skelvo server. Press [ESC] to exit.\n");
  const Bytes welcome = {SKELNET_WELCOME_DATA, 127, 0x77, 0xC0, 0x96, 0x54};
  using Texts = std::vector<std::string>;

  // Connection, welcome, handshake and the first record bring each client into the lobby.
  TestClient& a = connect();
  EXPECT_EQ(next(a), welcome);
  a.send(welcome_data(NETWORK_PROTOCOL_VERSION, 2009110100, 0));
  EXPECT_EQ(next(a), (Bytes{SKELNET_ASSIGN_NUMBER, 127, 0}));
  a.send(player_data(0, 255, 0, "alice"));
  EXPECT_EQ(next_described(a, 3), (Texts{"room change 0", "level '' from 127", "room data 0:1"}));

  TestClient& b = connect();
  EXPECT_EQ(next(b), welcome);
  b.send(welcome_data(NETWORK_PROTOCOL_VERSION, 2009110100, 0));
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
  for (TestClient* client : {&a, &b}) {
    const std::vector<std::uint32_t>& seen = counts[client];
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end())
        << ::testing::PrintToString(seen);
  }

  // Replay actions are echoed to both; a departure is told to whoever stays.
  relayed(a, replay_data(0, 4, 120, 7), {&a, &b});
  b.disconnect();
  ASSERT_TRUE(wait_until([&] { return b.disconnected; }, "the second client to go"));
  EXPECT_EQ(next(a), (Bytes{SKELNET_PLAYER_CLEAR, 1}));

  ASSERT_TRUE(wait_until([&] { return program.out.find("1: disconnect\n") != std::string::npos; },
                         "the departure in the log"));
  EXPECT_TRUE(logged_in_order(
      {"0: connect", "0: welcome data", "0: player data", "Player 0 switches into room 0.",
       "1: connect", "1: welcome data", "1: player data", "Player 1 switches into room 0.",
       "0: creating a new room", "  -> room 1", "Player 0 switches into room 1.",
       "Player 1 switches into room 1.", "0: level file", "0: player data", "1: player data",
       "Starting game in room 1", "1: disconnect"}))
      << program.out;

  program.stop();
  ASSERT_TRUE(
      wait_until([&] { return !program.running() && a.disconnected; }, "the kick and the end"));
  ASSERT_TRUE(WIFEXITED(program.status));
  EXPECT_EQ(WEXITSTATUS(program.status), 0);
}

}  // namespace
