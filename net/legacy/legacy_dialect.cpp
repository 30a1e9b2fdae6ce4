#include "net/legacy/legacy_dialect.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/byte_order.h"

namespace {

// The adapter whose host is sending a datagram, from its compressor to its checksum hook, which
// ENet calls next on the same thread and which is given no context of its own.
thread_local LegacyDialect* armed = nullptr;

// Whether the host made `peer` of the CONNECT of the 1.2 client at `address` that we named by
// `connect_id`.
bool is_peer_of(const ENetPeer& peer, const ENetAddress& address, std::uint32_t connect_id) {
  // ENet keeps the connect id as it came off the wire.
  return peer.state != ENET_PEER_STATE_DISCONNECTED &&
         peer.connectID == ENET_HOST_TO_NET_32(connect_id) && peer.address.host == address.host &&
         peer.address.port == address.port;
}

// Whether 1.2 has every command of the datagram `host` is sending as it is: all but the three
// that differ. ENet keeps the datagram's commands in host.commands until it has sent it.
bool commands_are_shared(const ENetHost& host) {
  for (std::size_t i = 0; i < host.commandCount; ++i) {
    switch (host.commands[i].header.command & ENET_PROTOCOL_COMMAND_MASK) {
      case ENET_PROTOCOL_COMMAND_CONNECT:
      case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

LegacyDialect::LegacyDialect(std::uint32_t seed) : connect_ids(seed) {}

LegacyDialect::~LegacyDialect() { detach(); }

void LegacyDialect::attach(ENetHost* target) {
  if (host != nullptr || target == nullptr || target->checksum != nullptr) return;
  host = target;
  // Room for a client on every peer, and for as many CONNECTs again in one service, which ENet
  // refuses when its peers are taken; the peer ids the host knows them by stay below 1.3's
  // "none".
  const std::size_t entries = std::min<std::size_t>(2 * host->peerCount, MODERN_NO_PEER);
  clients.assign(entries, Client{});
  free_entries.clear();
  for (std::size_t i = entries; i > 0; --i) free_entries.push_back(i - 1);
  by_address.reserve(entries);
  gathered.assign(ENET_PROTOCOL_MAXIMUM_MTU, 0);
  outgoing.assign(ENET_PROTOCOL_MAXIMUM_MTU + LEGACY_SESSION_SIZE, 0);
  wrap_compressor();
}

void LegacyDialect::detach() {
  if (host == nullptr) return;
  host->compressor = hosts_compressor;
  close();
}

void LegacyDialect::close() {
  host->checksum = nullptr;
  host = nullptr;
  if (armed == this) armed = nullptr;
  clients.clear();
  free_entries.clear();
  by_address.clear();
}

void LegacyDialect::sweep() {
  if (host == nullptr || by_address.empty()) return;
  for (Client& client : clients) {
    if (client.in_use && peer_of(client) == nullptr) release(client);
  }
}

int LegacyDialect::translate() {
  if (host == nullptr) return 0;
  // Never armed between sends; were it ever left so, ENet would drop every datagram it reads.
  host->checksum = nullptr;
  return on_datagram();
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
  // The peer its header names is taken as the sweep would take it, so that what the client sends
  // in the pass that answers its CONNECT, its acknowledgement first, is not lost. Without a peer
  // id it only repeats its CONNECT: the attempt under way, which the host answers on its own
  // timer.
  if (client.peer < 0 && header.peer < host->peerCount &&
      is_peer_of(host->peers[header.peer], client.address, client.as.connect_id)) {
    client.peer = header.peer;
  }
  if (client.peer < 0 || header.peer != client.peer) return 1;
  if (!legacy_commands_are_valid(data + header.size, length - header.size)) return 1;
  const ENetPeer& peer = host->peers[client.peer];
  host->receivedData = modern_from_legacy_in_place(data, header, peer.incomingSessionID);
  host->receivedDataLength = length - LEGACY_SESSION_SIZE;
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
  return 0;
}

void LegacyDialect::wrap_compressor() {
  hosts_compressor = host->compressor;
  ENetCompressor ours{};
  ours.context = this;
  // ENet calls it for every datagram it sends, which is what arms the checksum hook.
  ours.compress = &LegacyDialect::compress;
  // ENet decompresses only with a context and the function; so do we.
  ours.decompress = hosts_compressor.context != nullptr && hosts_compressor.decompress != nullptr
                        ? &LegacyDialect::decompress
                        : nullptr;
  ours.destroy = &LegacyDialect::let_go;
  host->compressor = ours;
}

std::size_t LegacyDialect::compress(void* context, const ENetBuffer* in, std::size_t in_count,
                                    std::size_t in_limit, enet_uint8* out, std::size_t out_limit) {
  auto* self = static_cast<LegacyDialect*>(context);
  armed = self;
  self->host->checksum = &LegacyDialect::checksum;
  self->compressed = 0;
  const ENetCompressor& own = self->hosts_compressor;
  if (own.context == nullptr || own.compress == nullptr) return 0;
  const std::size_t size = own.compress(own.context, in, in_count, in_limit, out, out_limit);
  // ENet sends the compressed form only when it is shorter.
  if (size > 0 && size < in_limit) self->compressed = size;
  return size;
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

enet_uint32 LegacyDialect::checksum(const ENetBuffer* buffers, std::size_t /*count*/) {
  LegacyDialect* self = std::exchange(armed, nullptr);
  if (self == nullptr || self->host == nullptr) return 0;
  self->host->checksum = nullptr;
  // ENet hands over the host's own buffers, which it sends as they stand when the hook returns.
  if (buffers == self->host->buffers) self->on_send();
  return 0;
}

void LegacyDialect::on_send() {
  ENetBuffer* buffers = host->buffers;
  const std::size_t tail = std::exchange(compressed, 0);
  // ENet has put the peer's connect id behind the header, where the checksum goes.
  const std::size_t header = buffers[0].dataLength - sizeof(enet_uint32);
  const auto* written = static_cast<const std::uint8_t*>(buffers[0].data);
  Client* client = client_named(get_u16(written) & MODERN_NO_PEER, get_u32(written + header));
  if (client == nullptr) {
    buffers[0].dataLength = header;  // A 1.3 peer: its datagram leaves as ENet wrote it.
    return;
  }
  if (tail == 0 && commands_are_shared(*host)) {
    // Only the header differs: ours goes first, and ENet sends its own buffers of commands after
    // it, uncopied.
    buffers[0].data = outgoing.data();
    buffers[0].dataLength =
        legacy_from_modern(written, header, client->as, outgoing.data(), outgoing.size());
    return;
  }
  // The commands are still the plain ones, even when the compressed form is what ENet sends.
  std::size_t length = 0;
  bool fits = true;
  for (std::size_t i = 0; i < host->bufferCount && fits; ++i) {
    const std::size_t size = i == 0 ? header : buffers[i].dataLength;
    fits = size <= gathered.size() - length;
    if (fits) std::memcpy(&gathered[length], buffers[i].data, size);
    length += size;
  }
  gathered[0] &= ~(ENET_PROTOCOL_HEADER_FLAG_COMPRESSED >> 8);
  std::size_t size = fits ? legacy_from_modern(gathered.data(), length, client->as, outgoing.data(),
                                               outgoing.size())
                          : 0;
  // Never expected: what leaves then is zeros, which no client reads.
  if (size < tail) {
    std::fill_n(outgoing.begin(), tail, 0);
    size = tail;
  }
  // ENet sends the first buffer and, when it compressed the datagram, the compressed bytes after
  // it: the 1.2 datagram is split over the two.
  std::memcpy(host->packetData[1], outgoing.data() + (size - tail), tail);
  buffers[0].data = outgoing.data();
  buffers[0].dataLength = size - tail;
  host->bufferCount = 1;
}

LegacyDialect::Client* LegacyDialect::client_named(std::uint16_t peer, std::uint32_t connect_id) {
  if (peer >= clients.size()) return nullptr;
  Client& client = clients[peer];
  return client.in_use && client.as.connect_id == connect_id ? &client : nullptr;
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
  client.as.host_peer = static_cast<std::uint16_t>(index);
  // Random, so that a 1.3 peer cannot name itself as a 1.2 client to the checksum hook.
  client.as.connect_id = static_cast<std::uint32_t>(connect_ids());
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
  if (client.peer < 0) {
    for (std::size_t i = 0; i < host->peerCount && client.peer < 0; ++i) {
      if (is_peer_of(host->peers[i], client.address, client.as.connect_id))
        client.peer = static_cast<int>(i);
    }
    if (client.peer < 0) return nullptr;
  }
  ENetPeer& peer = host->peers[client.peer];
  return is_peer_of(peer, client.address, client.as.connect_id) ? &peer : nullptr;
}

std::string LegacyDialect::broken_invariant() const {
  if (host == nullptr) return "";
  std::vector<bool> claimed(host->peerCount, false);
  std::size_t in_use = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Client& client = clients[i];
    if (!client.in_use) continue;
    ++in_use;
    const std::string name = "1.2 client " + std::to_string(i);
    const auto known = by_address.find(key_of(client.address));
    if (known == by_address.end() || known->second != i)
      return name + " is not known by its address";
    // ENet keeps the connect id as it came off the wire.
    const enet_uint32 connect_id = ENET_HOST_TO_NET_32(client.as.connect_id);
    std::size_t peer = 0;
    for (; peer < host->peerCount; ++peer) {
      const ENetPeer& candidate = host->peers[peer];
      if (candidate.state != ENET_PEER_STATE_DISCONNECTED && candidate.connectID == connect_id &&
          candidate.address.host == client.address.host &&
          candidate.address.port == client.address.port)
        break;
    }
    if (peer == host->peerCount) return name + " is no peer of the host";
    if (claimed[peer]) return name + " has the peer " + std::to_string(peer) + " of another";
    claimed[peer] = true;
  }
  if (in_use != by_address.size()) return "the 1.2 clients' addresses name free entries";
  if (in_use + free_entries.size() != clients.size()) return "1.2 client entries are lost";
  return "";
}
