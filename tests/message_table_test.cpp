// Every code of the table of messages at its least length and one byte short: the server acts on
// a client's message only when it holds what its code needs, and the client library reads a
// server's message only when its length suits its code.

#include "net/message_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include "client/messages.h"
#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

bool sent_by_clients(const MessageKind& kind) {
  return kind.senders == Senders::kClient || kind.senders == Senders::kBoth;
}

Bytes first_bytes(const Bytes& message, std::size_t length) {
  return Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
}

class MessageTableTest : public Loopback {
 protected:
  // True when the server answered the message or logged it.
  bool server_acts_on(EnetClient& sender, const Bytes& message) {
    sender.send(message);
    const bool answered = !sync({&sender}).front().empty();
    return !take_log().empty() || answered;
  }
};

TEST_F(MessageTableTest, ServerActsOnEveryCodeFromItsLeastLengthOnly) {
  EnetClient& sender = join();
  drain({&sender});
  take_log();
  // Each code a client sends, whole as the client library builds it. Creating a room and
  // leaving it again keep the sender somewhere it can be answered.
  const int n = sender.number;
  const std::vector<Bytes> whole = {
      welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0),
      room_change(n, 0),
      room_create(n),
      player_data(n, NETWORK_NO_ROOM, 0),
      chat(n, "hello"),
      level_file(n, ""),
      game_end(n),
      replay_data(n, 1, 2, 3),
  };
  for (const MessageKind& kind : message_kinds()) {
    SCOPED_TRACE(kind.name);
    // The clock runs, so that the sender earns its budgets as a player does between messages.
    ++ticks;
    const auto found = std::find_if(whole.begin(), whole.end(),
                                    [&](const Bytes& bytes) { return bytes[0] == kind.code; });
    ASSERT_EQ(found != whole.end(), sent_by_clients(kind)) << "a client's message of each code";
    Bytes message = found != whole.end() ? *found : Bytes(kind.least_length, 0);
    message[0] = kind.code;
    ASSERT_GE(message.size(), kind.least_length);
    EXPECT_FALSE(server_acts_on(sender, first_bytes(message, kind.least_length - 1)));
    EXPECT_EQ(server_acts_on(sender, first_bytes(message, kind.least_length)),
              sent_by_clients(kind));
  }
}

TEST(MessageDecodingTest, EveryCodeTheServerSendsReadsFromItsLeastLengthOnly) {
  for (const MessageKind& kind : message_kinds()) {
    SCOPED_TRACE(kind.name);
    if (kind.shape == Shape::kNone) {
      EXPECT_FALSE(decode({kind.code, 127}).complete);
      continue;
    }
    // Zeros fit every shape: an empty level text with its NUL, an order of no players.
    Bytes message(kind.sent_least, 0);
    message[0] = kind.code;
    message[1] = 127;
    EXPECT_TRUE(decode(message).complete);
    EXPECT_FALSE(decode(first_bytes(message, kind.sent_least - 1)).complete);
    message.push_back(0);
    if (kind.sent_most == kind.sent_least) {
      EXPECT_FALSE(decode(message).complete);
    }
  }
  EXPECT_FALSE(decode({99, 127}).complete);
}

}  // namespace
