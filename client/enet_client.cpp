#include "client/enet_client.h"

namespace {

ENetHost* client_host(std::size_t channels, std::uint32_t local_host) {
  if (local_host == ENET_HOST_ANY) return enet_host_create(nullptr, 1, channels, 0, 0);
  ENetAddress local{};
  local.host = local_host;
  local.port = ENET_PORT_ANY;
  return enet_host_create(&local, 1, channels, 0, 0);
}

}  // namespace

EnetClient::EnetClient(const ENetAddress& server, std::size_t channels, std::uint32_t local_host)
    : host(client_host(channels, local_host)),
      peer(host ? enet_host_connect(host, &server, channels, 0) : nullptr) {
  if (peer == nullptr) disconnected = true;
}

EnetClient::EnetClient(std::uint16_t port, std::size_t channels, std::uint32_t local_host)
    : EnetClient(loopback_address(port), channels, local_host) {}

EnetClient::~EnetClient() {
  if (host) enet_host_destroy(host);
}

void EnetClient::send(const Bytes& message, std::uint8_t channel) {
  if (peer == nullptr) return;
  ENetPacket* packet =
      enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
  if (enet_peer_send(peer, channel, packet) < 0) enet_packet_destroy(packet);
}

void EnetClient::service() {
  if (!host) return;
  ENetEvent event;
  while (enet_host_service(host, &event, 0) > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        connected = true;
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        connected = false;
        disconnected = true;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        inbox.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
}

void EnetClient::disconnect() {
  if (peer != nullptr) enet_peer_disconnect(peer, 0);
}

ENetSocket EnetClient::socket_handle() const { return host ? host->socket : ENET_SOCKET_NULL; }

void EnetClient::record_wire() {
  if (host == nullptr) return;
  peer->data = this;
  host->intercept = &EnetClient::intercept;
}

int EnetClient::intercept(ENetHost* host, ENetEvent*) {
  auto* self = static_cast<EnetClient*>(host->peers[0].data);
  const std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  auto u16 = [&](std::size_t at) { return at + 2 <= length ? (data[at] << 8) | data[at + 1] : 0; };
  // Header: the peer word, then the sent time when its top bit says so.
  std::size_t at = (u16(0) & 0x8000) ? 4 : 2;
  while (at + 4 <= length) {
    const int command = data[at] & 0x0F;
    std::size_t size = 0;
    switch (command) {
      case 1:
        size = 8;
        break;  // acknowledge
      case 2:
        size = 48;
        break;  // connect
      case 3:
        size = 44;
        break;  // verify connect
      case 4:
        size = 8;
        break;  // disconnect
      case 5:
        size = 4;
        break;  // ping
      case 6:
        size = 6 + u16(at + 4);
        break;  // reliable
      case 7:
      case 9:
        size = 8 + u16(at + 6);
        break;
      case 8:
      case 12:
        size = 24 + u16(at + 6);
        break;
      case 10:
        size = 12;
        break;
      case 11:
        size = 16;
        break;
      default:
        return 0;
    }
    if (at + size > length) break;
    if (command == 6) self->wire.emplace_back(data + at + 6, data + at + size);
    if (command == 4) self->wire.push_back({0xFF});
    at += size;
  }
  return 0;  // ENet still reads the datagram as usual.
}
