// Serves ENet 1.2 clients on the port of an ENet 1.3 host. Each 1.2 client becomes an ordinary
// peer of the host. All of them share one stand-in address, a UDP socket of ours on 127.0.0.1:
// their datagrams are translated in the host's intercept hook and handed to ENet as if they came
// from that socket, and what the host sends to that socket is translated in pump() and sent to
// the clients from the host's own socket, many datagrams per system call. The host tells the
// clients apart by the peer ids in their headers; pump() by the stand-in peer id that each
// client's translated CONNECT gave the host, which comes back in the header of every datagram the
// host sends it. 1.3 clients pass untouched. Owned by the server; every call, and the hook, runs
// on the thread that services the host.
//
// Admission is ENet's own: a 1.2 CONNECT becomes a 1.3 CONNECT at once, so a burst gets in as a
// burst of 1.3 clients does, as far as the host has free peers. An attempt that is never
// completed holds its peer exactly as long as ENet holds one for an unanswered 1.3 CONNECT (it
// resends its VERIFY_CONNECT until its timeout, about 30 s), and comes back when ENet lets go. A
// CONNECT repeated from the address of an attempt under way is that attempt, not a new one.

#ifndef NET_LEGACY_LEGACY_DIALECT_H_
#define NET_LEGACY_LEGACY_DIALECT_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <enet/enet.h>

#include "net/legacy/legacy_wire.h"

class LegacyDialect {
 public:
  LegacyDialect() = default;
  // Detaches.
  ~LegacyDialect();

  LegacyDialect(const LegacyDialect&) = delete;
  LegacyDialect& operator=(const LegacyDialect&) = delete;

  // Starts serving 1.2 clients on `host`. Does nothing when already attached, when the host
  // checksums its datagrams (1.2 clients could not) or already has an intercept hook, or when the
  // stand-in socket cannot be opened; is_attached() tells.
  // Requires: `host` outlives the attachment, and its compressor is not replaced meanwhile.
  void attach(ENetHost* host);
  // Sends on whatever the host has sent to 1.2 clients, closes the stand-in socket and gives the
  // host back its hook and compressor. Call after the host's last flush and before it is
  // destroyed.
  void detach();
  bool is_attached() const { return host != nullptr; }

  // Sends on to 1.2 clients what the host has sent them, then ends the state of clients whose
  // peers are gone. Never waits. Call it before and after the host is serviced.
  void pump();

  // Has `inspector` look at every datagram the host is about to read, a 1.2 one after its
  // translation, through the one hook ENet has; it returns 1 to drop the datagram. Null: none.
  using Inspector = int (*)(void* context);
  void inspect_with(Inspector inspector, void* context) {
    this->inspector = inspector;
    inspector_context = context;
  }

  // The sockets that pump() reads, for a main loop that waits on them with the host's socket.
  std::vector<ENetSocket> sockets() const;
  // The host part of the address a peer of the host really stands for: a 1.2 client's own for
  // its stand-in peer, the peer's address for any other.
  std::uint32_t origin_host(const ENetPeer& peer) const;
  // 1.2 clients known: connected, or still trying.
  std::size_t client_count() const { return by_address.size(); }

 private:
  // One 1.2 client; its index in `clients` is its stand-in peer id.
  struct Client {
    ENetAddress address{};  // The client's own.
    LegacyPeer as;
    int peer = -1;  // Index in the host's peers once found; -1 before.
    bool in_use = false;
  };

  // Datagrams moved per system call.
  static constexpr std::size_t batch_size = 64;

  // The hook ENet calls for every datagram; finds the adapter through the host's compressor.
  static int intercept(ENetHost* host, ENetEvent* event);
  // Returns 1 to drop the datagram, 0 to let ENet read what receivedData now holds.
  int on_datagram();
  int on_client_datagram(Client& client);
  int on_connect();

  // ENet knows nothing of the adapter, so the host carries it as the context of a compressor of
  // ours that hands every call on to the host's own compressor, if it has one.
  void wrap_compressor();
  static std::size_t compress(void* context, const ENetBuffer* in, std::size_t in_count,
                              std::size_t in_limit, enet_uint8* out, std::size_t out_limit);
  static std::size_t decompress(void* context, const enet_uint8* in, std::size_t in_limit,
                                enet_uint8* out, std::size_t out_limit);
  // ENet calls it when the host is destroyed or given another compressor: the adapter lets go.
  static void let_go(void* context);
  void close();

  // Client table and lifetime.
  // A new entry; null when none is free.
  Client* admit(const ENetAddress& address, std::uint32_t session, std::uint16_t own_peer);
  void release(Client& client);
  ENetPeer* peer_of(Client& client) const;

  // Towards the clients.
  // Reads what the host sent to the stand-in; false when nothing was waiting.
  bool forward_batch();
  // Writes the 1.2 form of a datagram of the host into outgoing[slot]; false when it has none.
  bool translate(const std::uint8_t* data, std::size_t length, std::size_t slot);
  void send_batch(std::size_t count);
  // Writes a compressed datagram of the host uncompressed to `expanded`; 0 when it cannot.
  std::size_t expand(const std::uint8_t* data, std::size_t length);

  static std::uint64_t key_of(const ENetAddress& address) {
    return std::uint64_t{address.host} << 16 | address.port;
  }

  ENetHost* host = nullptr;
  Inspector inspector = nullptr;
  void* inspector_context = nullptr;  // Null while detached.
  ENetCompressor hosts_compressor{};  // The host's own, while ours wraps it.
  ENetSocket stand_in = ENET_SOCKET_NULL;
  ENetAddress stand_in_address{};  // The address of every 1.2 client's peer in the host.
  std::vector<Client> clients;     // Free or in use; more than the host has peers.
  std::vector<std::size_t> free_entries;
  std::unordered_map<std::uint64_t, std::size_t> by_address;  // Client address to entry.
  std::uint32_t attempts = 0;                                 // Connect ids given so far.
  enet_uint32 sent_when_drained = 0;  // The host's count of sent datagrams at the last drain.
  std::uint8_t connect_data[MODERN_CONNECT_DATAGRAM] = {};  // A translated CONNECT for ENet.
  std::uint8_t expanded[ENET_PROTOCOL_MAXIMUM_MTU] = {};    // A decompressed datagram.
  // The batch buffers: what the host sent, and the same datagrams in 1.2 form with their
  // destinations.
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> outgoing;
  std::vector<mmsghdr> received_headers;
  std::vector<iovec> received_vectors;
  std::vector<mmsghdr> outgoing_headers;
  std::vector<iovec> outgoing_vectors;
  std::vector<sockaddr_in> destinations;
};

#endif  // NET_LEGACY_LEGACY_DIALECT_H_
