// The client library's road through a real in-process server, for a client of either dialect:
// the steps the probe and the tools build on.

#include <memory>
#include <string>

#include "client/legacy_client.h"
#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

class ClientStepsTest : public Loopback, public ::testing::WithParamInterface<bool> {
 protected:
  void pump() override {
    Loopback::pump();
    if (legacy) legacy->service();
  }

  // A client of the dialect under test, connecting.
  Client& traveller() {
    if (!GetParam()) {
      clients.push_back(std::make_unique<EnetClient>(port));
      return *clients.back();
    }
    legacy = std::make_unique<LegacyClient>(port, 0x5EED);
    legacy->connect();
    return *legacy;
  }

  std::unique_ptr<LegacyClient> legacy;
};

TEST_P(ClientStepsTest, WalksFromWelcomeThroughARoomToGoodbye) {
  EnetClient& host = join();
  Client& client = traveller();
  ASSERT_TRUE(::join(client, "walker", steps()));
  EXPECT_EQ(client.room, 0);
  EXPECT_NE(client.number, host.number);

  const int room = create_room(host, steps());
  ASSERT_EQ(room, 1);
  ASSERT_TRUE(change_room(client, room, steps()));
  EXPECT_EQ(client.room, room);

  drain({&host});
  client.inbox.clear();
  const auto before = say(client, "hello", steps());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(next(host), chat(client.number, "hello"));

  ASSERT_TRUE(leave(client, steps()));
  EXPECT_EQ(describe(next(host)), "clear " + std::to_string(client.number));
}

TEST_P(ClientStepsTest, RefusedHandshakeReturnsTheVerdict) {
  // A client that states a minimum raises the server's to it.
  EnetClient& setter = connect();
  setter.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, kClientVersion));
  next_with_code(setter, SKELNET_RECHECK);

  Client& client = traveller();
  ASSERT_TRUE(await_welcome(client, steps()));
  const auto verdict = ::handshake(client, steps(), kClientVersion - 1);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(describe(*verdict), "too old, minimum 2009110100");
  EXPECT_EQ(client.number, -1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ClientStepsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Enet12" : "Enet13"; });

}  // namespace
