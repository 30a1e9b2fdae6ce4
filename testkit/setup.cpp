/*
 * Initialises ENet once per process. A free loopback port is found by binding a throwaway socket
 * to port 0, reading back the port the kernel chose, and closing the socket again.
 */
#include "testkit/setup.h"

#include <enet/enet.h>

bool enet_ready() {
  // Never deinitialised: clients and servers may live until the process ends.
  static const bool ready = enet_initialize() == 0;
  return ready;
}

namespace {

std::uint16_t free_port(ENetSocketType type) {
  ENetAddress address{};
  address.host = ENET_HOST_TO_NET_32(0x7F000001);
  address.port = 0;
  ENetSocket socket = enet_socket_create(type);
  if (socket == ENET_SOCKET_NULL) return 0;
  // Either failure leaves port 0, the same answer as when no socket could be made.
  if (enet_socket_bind(socket, &address) != 0 || enet_socket_get_address(socket, &address) != 0)
    address.port = 0;
  enet_socket_destroy(socket);
  return address.port;
}

}  // namespace

std::uint16_t free_udp_port() { return free_port(ENET_SOCKET_TYPE_DATAGRAM); }

std::uint16_t free_tcp_port() { return free_port(ENET_SOCKET_TYPE_STREAM); }
