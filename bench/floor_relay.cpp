// The benchmark's floor: a bare ENet relay with no protocol of its own. Every packet it receives
// goes to every connected peer, sender included, as one shared packet. It shows what ENet alone
// costs for the same traffic that the server relays.
//
// Usage: bench_floor [port]   (port 0 or none: any free port)
// Prints "port N" once it listens, then runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <enet/enet.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// The same peer and channel counts as the server, so ENet does the same bookkeeping.
constexpr size_t kPeers = 127;
constexpr size_t kChannels = 2;

void relay(ENetHost* host, const ENetEvent& event) {
  ENetPacket* copy = enet_packet_create(event.packet->data, event.packet->dataLength,
                                        event.packet->flags & ENET_PACKET_FLAG_RELIABLE);
  for (size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer* peer = &host->peers[i];
    if (peer->state == ENET_PEER_STATE_CONNECTED) enet_peer_send(peer, event.channelID, copy);
  }
  // ENet counts the peers that took the packet; one that nobody took is still ours.
  if (copy->referenceCount == 0) enet_packet_destroy(copy);
  enet_packet_destroy(event.packet);
}

void run(ENetHost* host) {
  while (!stop_requested) {
    ENetEvent event;
    if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
      relay(host, event);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  signal(SIGTERM, request_stop);
  signal(SIGINT, request_stop);
  if (enet_initialize() != 0) return 1;
  ENetAddress address{ENET_HOST_ANY, static_cast<enet_uint16>(port)};
  ENetHost* host = enet_host_create(&address, kPeers, kChannels, 0, 0);
  if (host == nullptr) return 1;
  ENetAddress bound{};
  enet_socket_get_address(host->socket, &bound);
  std::printf("port %u\n", static_cast<unsigned>(bound.port));
  std::fflush(stdout);
  run(host);
  enet_host_destroy(host);
  enet_deinitialize();
  return 0;
}
