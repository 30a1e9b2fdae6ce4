// The loopback test kit: an in-process NetServer on a free loopback port with the tick counter in
// the test's hands, and test clients, each a real ENet host of its own, that send raw bytes and
// queue what they receive. Nothing here sleeps: waits pump the server and every client until a
// condition holds or a bound runs out, and then fail with a message.

#ifndef TESTS_LOOPBACK_H_
#define TESTS_LOOPBACK_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "server/net_server.h"
#include "client/bytes.h"

// One client: its own ENet host with one peer towards the server.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, std::size_t channels = 2);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Queues a reliable message on `channel`.
  void send(const Bytes& bytes, std::uint8_t channel = 0);
  // Takes every event ready without waiting.
  void service();
  // Starts a graceful disconnection.
  void disconnect();

  // Records, straight off the wire and before ENet reads them, the payload of every reliable
  // send and a {0xFF} for every disconnect command. ENet drops messages that share a datagram
  // with a disconnect, so this is the only way to see what a kicked client was sent.
  void record_wire();

  bool connected = false;     // Connection completed and not yet lost.
  bool disconnected = false;  // The server disconnected us, or the connection failed.
  int number = -1;            // From SKELNET_ASSIGN_NUMBER, once handshake() ran.
  std::deque<Bytes> inbox;    // Every message received, oldest first.
  std::vector<Bytes> wire;    // What record_wire() saw.

 private:
  static int intercept(ENetHost* host, ENetEvent* event);

  ENetHost* host;
  ENetPeer* peer;
};

// Message builders for the tests, in the byte layouts clients use.
Bytes welcome_data(std::uint32_t protocol_version, std::uint32_t version,
                   std::uint32_t minimum_version);
Bytes player_data(int number, int room, int ready, const std::string& name = "player",
                  int status = 0, int option = 0);
Bytes room_change(int number, int room);
Bytes room_create(int number);
Bytes chat(int number, const std::string& text);
Bytes level_file(int number, const std::string& text);  // Text then its NUL.
Bytes replay_data(int player, int action, std::uint32_t update, std::uint32_t value);
Bytes u32_message(std::uint8_t code, std::uint32_t value);  // code, 127, value: 6 bytes.

// A short readable form of a message from the server, for comparing sequences:
// "room change 2", "player before 3 room 2 ready 0", "player data 1 room 2 ready 1",
// "out to 1 2", "clear 4", "level 'text' from 127", "room data 0:1 2:2", "code N ...".
std::string describe(const Bytes& message);
std::vector<std::string> describe(const std::vector<Bytes>& messages);

// Fixture: a fresh server per test on a free loopback port.
class Loopback : public ::testing::Test {
 protected:
  Loopback();
  ~Loopback() override;

  // One server pass, then one service of every client. Fixtures with clients of other kinds
  // service those too.
  virtual void pump();
  // Pumps until `done` holds or the bound runs out.
  ::testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what);

  // A connected client whose connect-time welcome has been taken off its inbox.
  TestClient& connect();
  // Handshake accepted: client.number is set from SKELNET_ASSIGN_NUMBER.
  void handshake(TestClient& client, std::uint32_t version = 2009110100);
  // Connected, numbered and standing in the lobby, with its inbox drained.
  TestClient& join();
  // Waits for the next message and takes it off the inbox; empty when none arrives.
  Bytes next(TestClient& client);
  // Waits for the next message and checks that it starts with `code`.
  Bytes next_with_code(TestClient& client, std::uint8_t code);
  // Proves that every earlier message to these clients has arrived. The first sends a chat line
  // and the test waits until each of them has its echo, so all must stand in the first one's room.
  // Returns, per client, what arrived before the echo; the echo itself is taken off.
  std::vector<std::vector<Bytes>> sync(const std::vector<TestClient*>& room);
  // Drops whatever the clients have received so far, after a sync.
  void drain(const std::vector<TestClient*>& room);
  // Log lines written since the last call.
  std::vector<std::string> take_log();
  // Destroys the server now (shutdown kicks), keeping the clients.
  void stop_server();

  std::atomic<std::uint32_t> ticks{0};
  std::ostringstream log;
  std::uint16_t port = 0;
  std::unique_ptr<NetServer> server;
  std::vector<std::unique_ptr<TestClient>> clients;

 private:
  std::size_t log_read = 0;
};

#endif  // TESTS_LOOPBACK_H_
