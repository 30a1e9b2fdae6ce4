#include "net/legacy/legacy_dialect.h"

#include <array>
#include <cstring>

namespace {

struct Registration {
  const ENetHost* host = nullptr;
  LegacyDialect* dialect = nullptr;
};

// ENetHost has no field for user data, so the hook finds its adapter here.
std::array<Registration, LegacyDialect::attached_hosts_max> registry;

Registration* registration_of(const ENetHost* host) {
  for (Registration& entry : registry) {
    if (entry.host == host) return &entry;
  }
  return nullptr;
}

bool is_at(const ENetPeer& peer, const ENetAddress& address) {
  return peer.state != ENET_PEER_STATE_DISCONNECTED && peer.address.host == address.host &&
         peer.address.port == address.port;
}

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
  Registration* registration = registration_of(nullptr);
  ENetAddress bound{};
  if (registration == nullptr || enet_socket_get_address(target->socket, &bound) < 0) return;
  // A host on any address sends to 127.0.0.1 from 127.0.0.1.
  host_source = bound.host == ENET_HOST_ANY ? loopback(bound.port) : bound;
  *registration = {target, this};
  host = target;
  clients.assign(target->peerCount + attempts_max, Client{});
  by_address.reserve(clients.size());
  host->intercept = &LegacyDialect::intercept;
}

void LegacyDialect::detach() {
  if (host == nullptr) return;
  for (Client& client : clients) {
    if (client.socket == ENET_SOCKET_NULL) continue;
    forward(client);
    release(client);
  }
  host->intercept = nullptr;
  *registration_of(host) = Registration{};
  host = nullptr;
  clients.clear();
}

void LegacyDialect::pump() {
  if (host == nullptr) return;
  // Forwarding comes first: a peer that has just gone may have left its last datagrams, the
  // acknowledgement of its disconnect, in its socket.
  for (Client& client : clients) {
    if (client.socket != ENET_SOCKET_NULL) forward(client);
  }
  for (Client& client : clients) {
    if (client.socket != ENET_SOCKET_NULL) settle(client);
  }
}

std::uint32_t LegacyDialect::origin_host(const ENetAddress& peer_address) const {
  for (const Client& client : clients)
    if (client.socket != ENET_SOCKET_NULL && client.proxy.host == peer_address.host &&
        client.proxy.port == peer_address.port)
      return client.address.host;
  return peer_address.host;
}

std::vector<ENetSocket> LegacyDialect::sockets() const {
  std::vector<ENetSocket> result;
  for (const Client& client : clients) {
    if (client.socket != ENET_SOCKET_NULL) result.push_back(client.socket);
  }
  return result;
}

int LegacyDialect::intercept(ENetHost* host, ENetEvent* /*event*/) {
  Registration* registration = registration_of(host);
  return registration == nullptr ? 0 : registration->dialect->on_datagram();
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
  if (!read_legacy_header(data, length, &header) || header.session != client.session) return 1;
  // Until the client has its peer id it only repeats its CONNECT, which the host already has.
  if (client.peer < 0 || header.peer != client.peer) return 1;
  if (!legacy_commands_are_valid(data + header.size, length - header.size)) return 1;
  const ENetPeer& peer = host->peers[client.peer];
  host->receivedData = modern_from_legacy_in_place(data, header, peer.incomingSessionID);
  host->receivedDataLength = length - LEGACY_SESSION_SIZE;
  host->receivedAddress = client.proxy;
  return 0;
}

int LegacyDialect::on_connect() {
  LegacyHeader header;
  if (!read_legacy_header(host->receivedData, host->receivedDataLength, &header) ||
      !modern_connect_from_legacy(host->receivedData, connect_data)) {
    return 1;
  }
  const Client* client = admit(host->receivedAddress, header.session);
  if (client == nullptr) return 1;
  host->receivedData = connect_data;
  host->receivedDataLength = sizeof connect_data;
  host->receivedAddress = client->proxy;
  return 0;
}

LegacyDialect::Client* LegacyDialect::admit(const ENetAddress& address, std::uint32_t session) {
  make_room_for_attempt();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& client = clients[i];
    if (client.socket != ENET_SOCKET_NULL) continue;
    client = Client{};
    client.address = address;
    client.session = session;
    client.since = host->serviceTime;
    client.arrival = ++arrivals;
    if (!open_proxy(client)) return nullptr;
    by_address.emplace(key_of(address), i);
    return &client;
  }
  return nullptr;
}

void LegacyDialect::make_room_for_attempt() {
  Client* oldest = nullptr;
  std::size_t attempts = 0;
  for (Client& client : clients) {
    if (client.socket == ENET_SOCKET_NULL || is_connected(client)) continue;
    ++attempts;
    if (oldest == nullptr || client.arrival < oldest->arrival) oldest = &client;
  }
  if (attempts < attempts_max) return;
  // The peer is still acknowledging the connect, so nobody has been told about it.
  if (ENetPeer* peer = peer_of(*oldest)) enet_peer_reset(peer);
  release(*oldest);
}

bool LegacyDialect::open_proxy(Client& client) const {
  const ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  if (socket == ENET_SOCKET_NULL) return false;
  const ENetAddress local = loopback(0);
  // Connected to the host, so nothing but the host's datagrams ever arrives on it.
  if (enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1) < 0 ||
      enet_socket_bind(socket, &local) < 0 || enet_socket_get_address(socket, &client.proxy) < 0 ||
      enet_socket_connect(socket, &host_source) < 0) {
    enet_socket_destroy(socket);
    return false;
  }
  client.socket = socket;
  return true;
}

void LegacyDialect::release(Client& client) {
  by_address.erase(key_of(client.address));
  enet_socket_destroy(client.socket);
  client = Client{};
}

ENetPeer* LegacyDialect::peer_of(Client& client) const {
  if (client.peer < 0) {
    for (std::size_t i = 0; i < host->peerCount; ++i) {
      if (is_at(host->peers[i], client.proxy)) client.peer = static_cast<int>(i);
    }
    if (client.peer < 0) return nullptr;
  }
  ENetPeer& peer = host->peers[client.peer];
  return is_at(peer, client.proxy) ? &peer : nullptr;
}

bool LegacyDialect::is_connected(Client& client) const {
  if (!client.connected) {
    const ENetPeer* peer = peer_of(client);
    client.connected = peer != nullptr && peer->state >= ENET_PEER_STATE_CONNECTION_SUCCEEDED;
  }
  return client.connected;
}

void LegacyDialect::settle(Client& client) {
  ENetPeer* peer = peer_of(client);
  if (peer == nullptr) {
    release(client);  // Refused by the host, timed out, or disconnected.
    return;
  }
  if (is_connected(client)) return;
  if (host->serviceTime - client.since >= attempt_timeout) {
    enet_peer_reset(peer);
    release(client);
  }
}

void LegacyDialect::forward(Client& client) {
  ENetBuffer buffer;
  buffer.data = received;
  buffer.dataLength = sizeof received;
  // Bounded like ENet's own receive loop; what is left waits for the next pump.
  for (int i = 0; i < 256; ++i) {
    const int length = enet_socket_receive(client.socket, nullptr, &buffer, 1);
    if (length <= 0) return;
    send_to_client(client, received, static_cast<std::size_t>(length));
  }
}

void LegacyDialect::send_to_client(const Client& client, const std::uint8_t* data,
                                   std::size_t length) {
  if (length > 0 && (data[0] << 8 & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) {
    length = expand(data, length);
    data = expanded;
  }
  const std::size_t size =
      legacy_from_modern(data, length, client.session, outgoing, sizeof outgoing);
  if (size == 0) return;
  ENetBuffer buffer;
  buffer.data = outgoing;
  buffer.dataLength = size;
  // A datagram the socket cannot take now is lost like any other; ENet resends what matters.
  enet_socket_send(host->socket, &client.address, &buffer, 1);
}

std::size_t LegacyDialect::expand(const std::uint8_t* data, std::size_t length) {
  const ENetCompressor& compressor = host->compressor;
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
