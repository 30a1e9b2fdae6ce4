#include "net/legacy/legacy_dialect.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Large, like the host's own buffers: every datagram the host sends 1.2 clients in one service
// waits here until the next pump.
constexpr int stand_in_buffer_bytes = 4 * 1024 * 1024;
constexpr std::size_t outgoing_size = ENET_PROTOCOL_MAXIMUM_MTU + LEGACY_SESSION_SIZE;

ENetAddress loopback(enet_uint16 port) {
  ENetAddress address{};
  address.host = ENET_HOST_TO_NET_32(0x7F000001);
  address.port = port;
  return address;
}

}  // namespace

LegacyDialect::~LegacyDialect() { detach(); }

void LegacyDialect::attach(ENetHost* target) {
  if (host != nullptr || target == nullptr || target->checksum != nullptr ||
      target->intercept != nullptr) {
    return;
  }
  ENetAddress bound{};
  if (enet_socket_get_address(target->socket, &bound) < 0) return;
  // A host on any address sends to 127.0.0.1 from 127.0.0.1.
  const ENetAddress host_source = bound.host == ENET_HOST_ANY ? loopback(bound.port) : bound;
  const ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  if (socket == ENET_SOCKET_NULL) return;
  const ENetAddress local = loopback(0);
  // Connected to the host, so nothing but the host's datagrams ever arrives on it.
  if (enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1) < 0 ||
      enet_socket_bind(socket, &local) < 0 ||
      enet_socket_get_address(socket, &stand_in_address) < 0 ||
      enet_socket_connect(socket, &host_source) < 0) {
    enet_socket_destroy(socket);
    return;
  }
  enet_socket_set_option(socket, ENET_SOCKOPT_RCVBUF, stand_in_buffer_bytes);
  stand_in = socket;
  host = target;
  // Room for a client on every peer, and for as many CONNECTs again in one service, which ENet
  // refuses when its peers are taken; stand-in peer ids must stay below 1.3's "none".
  const std::size_t entries = std::min<std::size_t>(2 * host->peerCount, MODERN_NO_PEER);
  clients.assign(entries, Client{});
  free_entries.clear();
  for (std::size_t i = entries; i > 0; --i) free_entries.push_back(i - 1);
  by_address.reserve(entries);
  received.assign(batch_size * ENET_PROTOCOL_MAXIMUM_MTU, 0);
  outgoing.assign(batch_size * outgoing_size, 0);
  received_headers.assign(batch_size, mmsghdr{});
  received_vectors.assign(batch_size, iovec{});
  outgoing_headers.assign(batch_size, mmsghdr{});
  outgoing_vectors.assign(batch_size, iovec{});
  destinations.assign(batch_size, sockaddr_in{});
  for (std::size_t i = 0; i < batch_size; ++i) {
    received_vectors[i] = {&received[i * ENET_PROTOCOL_MAXIMUM_MTU], ENET_PROTOCOL_MAXIMUM_MTU};
    received_headers[i].msg_hdr.msg_iov = &received_vectors[i];
    received_headers[i].msg_hdr.msg_iovlen = 1;
    outgoing_vectors[i].iov_base = &outgoing[i * outgoing_size];
    outgoing_headers[i].msg_hdr.msg_iov = &outgoing_vectors[i];
    outgoing_headers[i].msg_hdr.msg_iovlen = 1;
    outgoing_headers[i].msg_hdr.msg_name = &destinations[i];
    outgoing_headers[i].msg_hdr.msg_namelen = sizeof destinations[i];
  }
  wrap_compressor();
  host->intercept = &LegacyDialect::intercept;
}

void LegacyDialect::detach() {
  if (host == nullptr) return;
  while (forward_batch()) {
  }
  host->compressor = hosts_compressor;
  close();
}

void LegacyDialect::close() {
  host->intercept = nullptr;
  host = nullptr;
  enet_socket_destroy(stand_in);
  stand_in = ENET_SOCKET_NULL;
  clients.clear();
  free_entries.clear();
  by_address.clear();
}

void LegacyDialect::pump() {
  if (host == nullptr) return;
  // Forwarding comes first: a peer that has just gone may have left its last datagrams, the
  // acknowledgement of its disconnect, in the socket. All of it, so that nothing left there can
  // reach a later client of a released entry. Only the host writes to the socket, and it is not
  // serviced meanwhile, so this ends; when the host has sent nothing since, not even a system
  // call is needed.
  if (host->totalSentPackets != sent_when_drained) {
    while (forward_batch()) {
    }
    sent_when_drained = host->totalSentPackets;
  }
  for (Client& client : clients) {
    // Refused by the host, timed out (an attempt too), or disconnected.
    if (client.in_use && peer_of(client) == nullptr) release(client);
  }
}

std::uint32_t LegacyDialect::origin_host(const ENetPeer& peer) const {
  const bool stands_in = host != nullptr && peer.address.host == stand_in_address.host &&
                         peer.address.port == stand_in_address.port;
  if (stands_in) {
    for (const Client& client : clients)
      if (client.in_use && ENET_HOST_TO_NET_32(client.as.connect_id) == peer.connectID)
        return client.address.host;
  }
  return peer.address.host;
}

std::vector<ENetSocket> LegacyDialect::sockets() const {
  if (host == nullptr) return {};
  return {stand_in};
}

int LegacyDialect::intercept(ENetHost* host, ENetEvent* /*event*/) {
  if (host->compressor.destroy != &LegacyDialect::let_go) return 0;
  LegacyDialect& adapter = *static_cast<LegacyDialect*>(host->compressor.context);
  const int verdict = adapter.on_datagram();
  if (verdict != 0 || adapter.inspector == nullptr) return verdict;
  return adapter.inspector(adapter.inspector_context);
}

int LegacyDialect::on_datagram() {
  // The whole cost for a 1.3 client: a lookup while 1.2 clients exist, and a length compare.
  if (!by_address.empty()) {
    const auto found = by_address.find(key_of(host->receivedAddress));
    if (found != by_address.end()) return on_client_datagram(clients[found->second]);
  }
  if (is_legacy_connect(host->receivedData, host->receivedDataLength)) return on_connect();
  return 0;
}

int LegacyDialect::on_client_datagram(Client& client) {
  std::uint8_t* data = host->receivedData;
  const std::size_t length = host->receivedDataLength;
  LegacyHeader header;
  if (!read_legacy_header(data, length, &header) || header.session != client.as.session) return 1;
  // Until the client has its peer id it only repeats its CONNECT: the attempt under way, which
  // the host already has and answers on its own timer.
  if (client.peer < 0 || header.peer != client.peer) return 1;
  if (!legacy_commands_are_valid(data + header.size, length - header.size)) return 1;
  const ENetPeer& peer = host->peers[client.peer];
  host->receivedData = modern_from_legacy_in_place(data, header, peer.incomingSessionID);
  host->receivedDataLength = length - LEGACY_SESSION_SIZE;
  host->receivedAddress = stand_in_address;
  return 0;
}

int LegacyDialect::on_connect() {
  const std::uint8_t* data = host->receivedData;
  LegacyHeader header;
  if (!read_legacy_header(data, host->receivedDataLength, &header)) return 1;
  Client* client = admit(host->receivedAddress, header.session, legacy_connect_peer(data));
  if (client == nullptr) return 1;
  if (!modern_connect_from_legacy(data, client->as, connect_data)) {
    release(*client);
    return 1;
  }
  host->receivedData = connect_data;
  host->receivedDataLength = sizeof connect_data;
  host->receivedAddress = stand_in_address;
  return 0;
}

void LegacyDialect::wrap_compressor() {
  hosts_compressor = host->compressor;
  // ENet compresses and decompresses only with a context and the function; so do we.
  const bool compresses = hosts_compressor.context != nullptr;
  ENetCompressor ours{};
  ours.context = this;
  ours.compress =
      compresses && hosts_compressor.compress != nullptr ? &LegacyDialect::compress : nullptr;
  ours.decompress =
      compresses && hosts_compressor.decompress != nullptr ? &LegacyDialect::decompress : nullptr;
  ours.destroy = &LegacyDialect::let_go;
  host->compressor = ours;
}

std::size_t LegacyDialect::compress(void* context, const ENetBuffer* in, std::size_t in_count,
                                    std::size_t in_limit, enet_uint8* out, std::size_t out_limit) {
  const ENetCompressor& own = static_cast<LegacyDialect*>(context)->hosts_compressor;
  return own.compress(own.context, in, in_count, in_limit, out, out_limit);
}

std::size_t LegacyDialect::decompress(void* context, const enet_uint8* in, std::size_t in_limit,
                                      enet_uint8* out, std::size_t out_limit) {
  const ENetCompressor& own = static_cast<LegacyDialect*>(context)->hosts_compressor;
  return own.decompress(own.context, in, in_limit, out, out_limit);
}

void LegacyDialect::let_go(void* context) {
  auto* self = static_cast<LegacyDialect*>(context);
  const ENetCompressor own = self->hosts_compressor;
  if (own.context != nullptr && own.destroy != nullptr) own.destroy(own.context);
  self->close();
}

LegacyDialect::Client* LegacyDialect::admit(const ENetAddress& address, std::uint32_t session,
                                            std::uint16_t own_peer) {
  if (free_entries.empty()) return nullptr;
  const std::size_t index = free_entries.back();
  free_entries.pop_back();
  Client& client = clients[index];
  client = Client{};
  client.address = address;
  client.as.session = session;
  client.as.own_peer = own_peer;
  client.as.stand_in_peer = static_cast<std::uint16_t>(index);
  // Unique among the attempts under way, which is all that the host needs to tell them apart.
  client.as.connect_id = ++attempts;
  client.in_use = true;
  by_address.emplace(key_of(address), index);
  return &client;
}

void LegacyDialect::release(Client& client) {
  by_address.erase(key_of(client.address));
  free_entries.push_back(static_cast<std::size_t>(&client - clients.data()));
  client = Client{};
}

ENetPeer* LegacyDialect::peer_of(Client& client) const {
  // ENet keeps the connect id as it came off the wire.
  const enet_uint32 connect_id = ENET_HOST_TO_NET_32(client.as.connect_id);
  auto is_its = [&](const ENetPeer& peer) {
    return peer.state != ENET_PEER_STATE_DISCONNECTED && peer.connectID == connect_id &&
           peer.address.host == stand_in_address.host && peer.address.port == stand_in_address.port;
  };
  if (client.peer < 0) {
    for (std::size_t i = 0; i < host->peerCount && client.peer < 0; ++i) {
      if (is_its(host->peers[i])) client.peer = static_cast<int>(i);
    }
    if (client.peer < 0) return nullptr;
  }
  ENetPeer& peer = host->peers[client.peer];
  return is_its(peer) ? &peer : nullptr;
}

bool LegacyDialect::forward_batch() {
  const int count = recvmmsg(stand_in, received_headers.data(), batch_size, MSG_DONTWAIT, nullptr);
  if (count <= 0) return false;
  std::size_t ready = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* data = &received[static_cast<std::size_t>(i) * ENET_PROTOCOL_MAXIMUM_MTU];
    if (translate(data, received_headers[i].msg_len, ready)) ++ready;
  }
  send_batch(ready);
  return static_cast<std::size_t>(count) == batch_size;
}

bool LegacyDialect::translate(const std::uint8_t* data, std::size_t length, std::size_t slot) {
  const std::size_t index = modern_peer(data, length);
  if (index >= clients.size() || !clients[index].in_use) return false;
  const Client& client = clients[index];
  if (length > 0 && (data[0] << 8 & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) {
    length = expand(data, length);
    data = expanded;
  }
  const std::size_t size =
      legacy_from_modern(data, length, client.as, &outgoing[slot * outgoing_size], outgoing_size);
  if (size == 0) return false;
  outgoing_vectors[slot].iov_len = size;
  sockaddr_in& destination = destinations[slot];
  destination = sockaddr_in{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = client.address.host;
  destination.sin_port = ENET_HOST_TO_NET_16(client.address.port);
  return true;
}

void LegacyDialect::send_batch(std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    const int done = sendmmsg(host->socket, &outgoing_headers[sent],
                              static_cast<unsigned int>(count - sent), MSG_DONTWAIT);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    if (errno == EINTR) continue;
    // What the socket cannot take now is lost like any other datagram; ENet resends what
    // matters.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    ++sent;  // A destination refused (unreachable, say) costs only its own datagram.
  }
}

std::size_t LegacyDialect::expand(const std::uint8_t* data, std::size_t length) {
  const ENetCompressor& compressor = hosts_compressor;
  const std::size_t header = (data[0] << 8 & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
  if (compressor.context == nullptr || compressor.decompress == nullptr || length < header) {
    return 0;
  }
  const std::size_t size = compressor.decompress(compressor.context, data + header, length - header,
                                                 expanded + header, sizeof expanded - header);
  if (size == 0) return 0;
  std::memcpy(expanded, data, header);
  expanded[0] &= ~(ENET_PROTOCOL_HEADER_FLAG_COMPRESSED >> 8);
  return header + size;
}
