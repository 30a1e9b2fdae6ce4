// The loopback test kit: an in-process NetServer on a free loopback port with the tick counter in
// the test's hands, and test clients, each a real ENet host of its own, that send raw bytes and
// queue what they receive. Nothing here sleeps: waits pump the server and every client until a
// condition holds or a bound runs out, and then fail with a message.

#ifndef TESTKIT_LOOPBACK_H_
#define TESTKIT_LOOPBACK_H_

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

#include "client/bytes.h"
#include "client/enet_client.h"
#include "client/messages.h"
#include "client/steps.h"
#include "server/net_server.h"

// Fixture: a fresh server per test on a free loopback port.
class Loopback : public ::testing::Test {
 protected:
  Loopback();
  ~Loopback() override;
  // Every test ends with the server's tables consistent, whatever it checked itself.
  void TearDown() override;

  // One server pass, then one service of every client. Fixtures with clients of other kinds
  // service those too.
  virtual void pump();
  // One server pass, after which the server's tables must be consistent: the first pass that
  // breaks them fails the test, with its number.
  void serve();
  // Pumps until `done` holds or the bound runs out.
  ::testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what);

  // How the client steps wait here: pumping, within the fixture's bound.
  Wait steps();
  // A connected client whose connect-time welcome has been taken off its inbox; its host is bound
  // to `from` (ENet's byte order) unless that is ENET_HOST_ANY.
  EnetClient& connect(std::uint32_t from = ENET_HOST_ANY);
  // Handshake accepted: client.number is set from SKELNET_ASSIGN_NUMBER.
  void handshake(Client& client, std::uint32_t version = kClientVersion);
  // Connected, numbered and standing in the lobby, with its inbox drained.
  EnetClient& join(std::uint32_t from = ENET_HOST_ANY);
  // `n` joined players in room 1, the first of whom created it; inboxes and log drained.
  std::vector<EnetClient*> room_of(int n);
  // Waits for the next message and takes it off the inbox; empty when none arrives.
  Bytes next(Client& client);
  // Waits for the next message and checks that it starts with `code`.
  Bytes next_with_code(Client& client, std::uint8_t code);
  // Proves that every earlier message to these clients has arrived. The first sends a chat line
  // and the test waits until each of them has its echo, so all must stand in the first one's room.
  // Returns, per client, what arrived before the echo; the echo itself is taken off.
  std::vector<std::vector<Bytes>> sync(const std::vector<EnetClient*>& room);
  // Drops whatever the clients have received so far, after a sync.
  void drain(const std::vector<EnetClient*>& room);
  // Log lines written since the last call.
  std::vector<std::string> take_log();
  // Destroys the server now (shutdown kicks), keeping the clients.
  void stop_server();

  // The server's seed: its games' orders are those of Permu drawing from std::mt19937(kSeed).
  static constexpr std::uint32_t kSeed = 20091101;

  std::atomic<std::uint32_t> ticks{0};
  std::ostringstream log;
  std::uint16_t port = 0;
  std::unique_ptr<NetServer> server;
  std::vector<std::unique_ptr<EnetClient>> clients;

 private:
  std::size_t log_read = 0;
  std::size_t passes = 0;
  bool reported_broken = false;  // Only the first break is worth a failure.
};

#endif  // TESTKIT_LOOPBACK_H_
