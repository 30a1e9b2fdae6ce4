/*
 * Wraps an ENet host that holds a single peer, the server, and turns its events into the Client
 * flags and inbox. The constructor starts connecting at once, so a failed host or peer shows only
 * as `disconnected`. service() never blocks: one zero-timeout pass, then the events that pass
 * queued. record_wire() hooks the host's intercept so each datagram is parsed into `wire` before
 * ENet reads it.
 */
#include "client/enet_client.h"

#include <cstddef>

#include <enet/protocol.h>

#include "net/byte_order.h"
#include "net/legacy/legacy_wire.h"

namespace {

// One peer slot suffices for the server connection. With ENET_HOST_ANY no address is given and the
// system picks; otherwise the host binds that address at any free port.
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
  // Either failure sets the flag at once, so the failure shows without any service() call.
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
  // On failure ENet has not taken the packet, so it is freed here.
  if (enet_peer_send(peer, channel, packet) < 0) enet_packet_destroy(packet);
}

void EnetClient::service() {
  if (!host) return;
  ENetEvent event;
  // One service reads what the socket holds and sends what is due; the events it queued need no
  // further system call. Anything newer waits for the next service.
  if (enet_host_service(host, &event, 0) <= 0) return;
  do {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        connected = true;
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        connected = false;
        disconnected = true;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        receive(event.packet->data, event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  } while (enet_host_check_events(host, &event) > 0);
}

void EnetClient::flush() {
  if (host) enet_host_flush(host);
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
  // The host has one peer slot, so peers[0] is the server and carries the pointer record_wire()
  // stored.
  auto* self = static_cast<EnetClient*>(host->peers[0].data);
  const std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  // Header: the peer word, then the sent time when its top bit says so.
  std::size_t at = length >= 2 && (get_u16(data) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME)
                       ? sizeof(ENetProtocolHeader)
                       : offsetof(ENetProtocolHeader, sentTime);
  while (at < length) {
    // Each command's full length, header plus payload; zero means the rest cannot be parsed, so
    // the loop stops rather than misread it.
    const std::size_t size = modern_command_size(data + at, length - at);
    if (size == 0) break;
    const std::uint8_t command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    // The payload follows the fixed reliable header, so the recorded bytes are the message alone.
    if (command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE)
      self->wire.emplace_back(data + at + sizeof(ENetProtocolSendReliable), data + at + size);
    if (command == ENET_PROTOCOL_COMMAND_DISCONNECT) self->wire.push_back({0xFF});
    at += size;
  }
  return 0;  // ENet still reads the datagram as usual.
}
