// Sends the datagrams read from the input to a real server from a few local sockets, so that they
// pass through the 1.2 adapter's hook, ENet and the server's handlers in one pass, as a client's
// would. Host time can jump, so that attempts and peers expire. What is checked is that nothing
// crashes, reads outside a datagram or leaks, and that the server's tables are consistent after
// each input.
//
// Input: a sequence of records, each one operation byte then its operands:
//   op < 0x80: datagram   from source op % 4; a length byte L, then min(L, rest) bytes, where
//                         L < 200 stands for itself and 200 and up for 200 + (L - 200) * 32
//   op >= 0x80: time      host time moves on by (op - 0x80) * 250 ms

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

constexpr int kSources = 4;

std::array<int, kSources> sources{};

int open_source() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void drain(int fd) {
  std::uint8_t buffer[4096];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

sockaddr_in address_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) std::abort();
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::size_t datagram_length(std::uint8_t code) {
  return code < 200 ? code : 200 + (code - 200) * 32u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (enet_initialize() != 0) std::abort();
  for (int& fd : sources) fd = open_source();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the last input's server answered, its kicks included, must not pile up.
  for (int fd : sources) drain(fd);
  std::atomic<std::uint32_t> ticks{0};
  std::ostream nowhere(nullptr);
  // A fixed seed: an input replays with the same game orders.
  NetServer server(true, 0, NETWORK_UPDATES_PER_SECOND, &ticks, nowhere, 20091101);
  if (!server.is_open()) std::abort();
  const sockaddr_in target = address_of(server.socket());
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at++];
    if (op >= 0x80) {
      enet_time_set(enet_time_get() + (op - 0x80u) * 250u);
    } else {
      const std::size_t wanted = at < size ? datagram_length(data[at++]) : 0;
      const std::size_t length = wanted < size - at ? wanted : size - at;
      sendto(sources[op % kSources], data + at, length, 0,
             reinterpret_cast<const sockaddr*>(&target), sizeof target);
      at += length;
    }
    server.calculate();
  }
  const std::string fault = server.broken_invariant();
  if (!fault.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
