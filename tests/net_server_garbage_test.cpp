// Random messages from clients, aimed at the handlers' checks: whatever arrives, the server must
// neither read out of bounds (the sanitizer build watches) nor stop serving.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "testkit/loopback.h"

namespace {

class GarbageTest : public Loopback {
 protected:
  // SKELVO_SEED replays a failing run; the seed in use is always printed.
  static unsigned int seed() {
    const char* given = std::getenv("SKELVO_SEED");
    return given != nullptr ? static_cast<unsigned int>(std::strtoul(given, nullptr, 10))
                            : std::random_device{}();
  }
};

TEST_F(GarbageTest, ServerKeepsServingWhateverClientsSend) {
  const unsigned int used = seed();
  SCOPED_TRACE("SKELVO_SEED=" + std::to_string(used));
  std::mt19937 random(used);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned int>(n)); };

  std::vector<EnetClient*> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(&join());
  senders.push_back(&connect());  // Never numbered.
  // The codes the server handles, and a few it must ignore.
  const std::uint8_t codes[] = {SKELNET_WELCOME_DATA,
                                SKELNET_ROOM_CHANGE,
                                SKELNET_ROOM_CREATE,
                                SKELNET_PLAYER_DATA,
                                SKELNET_CHAT_MESSAGE,
                                SKELNET_LEVEL_FILE,
                                SKELNET_GAME_END,
                                SKELNET_REPLAY_DATA,
                                SKELNET_GAME_START,
                                SKELNET_UPDATES,
                                0,
                                255};

  for (int i = 0; i < 3000; ++i) {
    const int from = below(static_cast<int>(senders.size()));
    Bytes message(static_cast<std::size_t>(below(10) == 0 ? below(300) : below(48)));
    for (std::uint8_t& byte : message) byte = static_cast<std::uint8_t>(random());
    // Mostly well-addressed, so that the deeper checks are reached too.
    if (!message.empty()) message[0] = codes[below(static_cast<int>(std::size(codes)))];
    if (message.size() > 1 && below(4) != 0) message[1] = static_cast<std::uint8_t>(from);
    if (message.size() > 2 && below(2) != 0) message[2] = static_cast<std::uint8_t>(below(130));
    if (message.size() > 4 && below(2) != 0) message[4] = static_cast<std::uint8_t>(below(3));
    senders[static_cast<std::size_t>(from)]->send(message);
    if (i % 50 == 0) pump();
    if (i % 500 == 0) ticks += 7;
  }
  for (int i = 0; i < 100; ++i) pump();

  // A newcomer still gets in, all the way into a room of its own.
  EnetClient& late = join();
  late.send(room_create(late.number));
  bool moved = false;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const Bytes& bytes : late.inbox)
          if (!bytes.empty() && bytes[0] == SKELNET_ROOM_CHANGE) moved = true;
        return moved;
      },
      "the newcomer's room change"));
}

}  // namespace
