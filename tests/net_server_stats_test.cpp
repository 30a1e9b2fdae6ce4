// The server's counts, seen after real clients have talked to it.

#include <cstdint>
#include <vector>

#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

// Loopback is used unchanged; the fixture exists only to name the suite.
class StatsTest : public Loopback {};

TEST_F(StatsTest, CountsMessagesOnceAndEveryCopyAsDelivery) {
  // room_of gives the only three connections, which is why connections_accepted and the handshake
  // counts are 3.
  std::vector<EnetClient*> room = room_of(3);
  const ServerStats before = server->stats();
  const Bytes line = chat(room[0]->number, "hello");
  room[0]->send(line);
  for (EnetClient* client : room) next_with_code(*client, SKELNET_CHAT_MESSAGE);
  // before is a copy while after is a reference, so the differences measure only the chat.
  const ServerStats& after = server->stats();
  // One chat counts once coming in and once going out, yet its bytes go out three times and there
  // are three deliveries, one per room member.
  EXPECT_EQ(after.messages_in[SKELNET_CHAT_MESSAGE] - before.messages_in[SKELNET_CHAT_MESSAGE], 1u);
  EXPECT_EQ(after.bytes_in[SKELNET_CHAT_MESSAGE] - before.bytes_in[SKELNET_CHAT_MESSAGE],
            line.size());
  EXPECT_EQ(after.messages_out[SKELNET_CHAT_MESSAGE] - before.messages_out[SKELNET_CHAT_MESSAGE],
            1u);
  EXPECT_EQ(after.bytes_out[SKELNET_CHAT_MESSAGE] - before.bytes_out[SKELNET_CHAT_MESSAGE],
            3 * line.size());
  EXPECT_EQ(after.deliveries - before.deliveries, 3u);
  EXPECT_EQ(after.connections_accepted, 3u);
  EXPECT_EQ(after.messages_in[SKELNET_WELCOME_DATA], 3u);
  EXPECT_EQ(after.messages_out[SKELNET_ASSIGN_NUMBER], 3u);
}

TEST_F(StatsTest, CountsRaisesAndRefusals) {
  constexpr std::uint32_t kNewer = kClientVersion + 100;
  EnetClient& raiser = connect();
  // Offering kNewer as both versions raises the server's minimum, answered with SKELNET_RECHECK.
  raiser.send(welcome_data(NETWORK_PROTOCOL_VERSION, kNewer, kNewer));
  next_with_code(raiser, SKELNET_RECHECK);
  EnetClient& old_client = connect();
  // After the raise, kClientVersion is below the minimum, so this client counts as refused too
  // old.
  old_client.send(welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  next_with_code(old_client, SKELNET_YOU_TOO_OLD);
  const ServerStats& stats = server->stats();
  EXPECT_EQ(stats.minimum_version_raises, 1u);
  EXPECT_EQ(stats.refused_too_old, 1u);
  EXPECT_EQ(stats.refused_too_new, 0u);
}

}  // namespace
