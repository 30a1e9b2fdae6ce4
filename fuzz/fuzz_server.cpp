// Feeds the server's event handler a sequence of events read from the input: connections,
// messages of arbitrary bytes and disconnections of peer slots, and advances of the tick counter.
// The host is real but its peers never connect, so every send fails quietly; what is checked is
// that nothing crashes, reads outside a packet or leaks, and that the tables are consistent
// after each input.
//
// Input: a sequence of records, each one operation byte then its operands:
//   op % 4 == 0: connect      slot
//   op % 4 == 1: disconnect   slot
//   op % 4 == 2: message      slot, length, then `length` bytes (fewer at the end of the input)
//   op % 4 == 3: ticks        step (0..127 ticks; 128 and up jump by multiples of 2^25)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <enet/enet.h>

#include "net/protocol.h"
#include "server/net_server.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  // Up to `wanted` bytes, fewer at the end.
  std::size_t take(std::size_t wanted, const std::uint8_t** bytes) {
    const std::size_t n = wanted < size - at ? wanted : size - at;
    *bytes = data + at;
    at += n;
    return n;
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

std::uint32_t tick_step(std::uint8_t step) {
  return step < 128 ? step : static_cast<std::uint32_t>(step - 127) << 25;
}

void check(const NetServer& server) {
  const std::string fault = server.broken_invariant();
  if (fault.empty()) return;
  std::fprintf(stderr, "invariant broken: %s\n", fault.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (enet_initialize() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::atomic<std::uint32_t> ticks{0};
  std::ostream nowhere(nullptr);
  // Port 0: any free port, so that runs in parallel never collide.
  // A fixed seed: an input replays with the same game orders.
  NetServer server(true, 0, NETWORK_UPDATES_PER_SECOND, &ticks, nowhere, 20091101);
  if (!server.is_open()) std::abort();
  Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    switch (op % 4) {
      case 0:
        server.handle_event(ENET_EVENT_TYPE_CONNECT, input.byte() % NETWORK_PLAYERS_MAX, nullptr);
        break;
      case 1:
        server.handle_event(ENET_EVENT_TYPE_DISCONNECT, input.byte() % NETWORK_PLAYERS_MAX,
                            nullptr);
        break;
      case 2: {
        const int slot = input.byte() % NETWORK_PLAYERS_MAX;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = input.take(input.byte(), &bytes);
        // Exactly as long as the message, so that a read past it is caught.
        ENetPacket* packet = enet_packet_create(bytes, length, ENET_PACKET_FLAG_RELIABLE);
        server.handle_event(ENET_EVENT_TYPE_RECEIVE, slot, packet);
        break;
      }
      case 3:
        ticks.fetch_add(tick_step(input.byte()));
        server.calculate();
        break;
    }
  }
  check(server);
  return 0;
}
