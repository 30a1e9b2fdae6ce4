// Serves ENet 1.2 clients on the port of an ENet 1.3 host. Each 1.2 client becomes an ordinary
// peer of the host, at its own address. Its datagrams are translated by translate(), which the
// host's owner calls first in the host's intercept hook, before ENet reads them; what the host
// sends it is translated at the moment ENet sends it, in ENet's checksum hook, which sees the
// header ENet has just written and the commands behind it and can point ENet at another datagram.
// So a 1.2 datagram costs the one system call a 1.3 datagram costs. 1.3 clients pass untouched.
// Owned by the server; every call, and the hooks, run on the thread that services the host.
//
// ENet checksums either everything or nothing, so the checksum hook is armed only for the one
// datagram about to leave: by the host's compressor, which ENet calls just before for each
// datagram and which, being ours, hands every call on to the host's own. The hook knows a
// datagram is for a 1.2 client by the peer id of ours and the connect id (random) that the
// client's translated CONNECT gave the host, and which ENet writes into that datagram's header;
// for a 1.3 peer it takes the checksum back off.
//
// Admission is ENet's own: a 1.2 CONNECT becomes a 1.3 CONNECT at once, so a burst gets in as a
// burst of 1.3 clients does, as far as the host has free peers. An attempt that is never
// completed holds its peer exactly as long as ENet holds one for an unanswered 1.3 CONNECT (it
// resends its VERIFY_CONNECT until its timeout, about 30 s), and comes back when ENet lets go. A
// CONNECT repeated from the address of an attempt under way is that attempt, not a new one.
//
// All of this leans on ENet's internals; what, and for which releases, net/enet_version.h says.

#ifndef NET_LEGACY_LEGACY_DIALECT_H_
#define NET_LEGACY_LEGACY_DIALECT_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <enet/enet.h>

#include "net/enet_version.h"
#include "net/legacy/legacy_wire.h"

class LegacyDialect {
 public:
  // Draws the connect ids of its 1.2 clients from a generator seeded with `seed`.
  explicit LegacyDialect(std::uint32_t seed);
  // Detaches.
  ~LegacyDialect();

  LegacyDialect(const LegacyDialect&) = delete;
  LegacyDialect& operator=(const LegacyDialect&) = delete;

  // Starts serving 1.2 clients on `host`. Does nothing when already attached, or when the host
  // checksums its datagrams (1.2 clients could not); is_attached() tells.
  // Requires: `host` outlives the attachment, its compressor is not replaced meanwhile, and its
  // intercept hook calls translate() for every datagram.
  void attach(ENetHost* host);
  // Gives the host back its checksum hook and compressor. Call before the host is destroyed.
  void detach();
  bool is_attached() const { return host != nullptr; }

  // The dialect's step of the host's intercept hook, for the datagram the host has just read: a
  // 1.2 one is translated in place, or replaced, so that receivedData holds what ENet is to read.
  // Returns 1 to drop the datagram, 0 to let ENet read it; 0 for every datagram when detached.
  int translate();

  // Forgets the 1.2 clients whose peers the host has let go: refused, timed out (attempts too),
  // or disconnected. Never waits. Call it after the host is serviced.
  void sweep();

  // 1.2 clients known: connected, or still trying.
  std::size_t client_count() const { return by_address.size(); }
  // Whether the client at `address` speaks 1.2.
  bool serves(const ENetAddress& address) const { return by_address.count(key_of(address)) > 0; }

  // Empty while the client table is consistent, as it is after each sweep(); otherwise the first
  // fault found: a client not known by its address, or one that is neither a peer of the host
  // nor an attempt under way, or a host peer that two clients claim.
  std::string broken_invariant() const;

 private:
  // One 1.2 client; its index in `clients` is the peer id the host knows it by.
  struct Client {
    ENetAddress address{};
    LegacyPeer as;
    int peer = -1;  // Index in the host's peers once found; -1 before.
    bool in_use = false;
  };

  // Returns 1 to drop the datagram, 0 to let ENet read what receivedData now holds.
  int on_datagram();
  int on_client_datagram(Client& client);
  int on_connect();

  // ENet knows nothing of the adapter, so the host carries it as the context of a compressor of
  // ours that hands every call on to the host's own compressor, if it has one.
  void wrap_compressor();
  // Arms the checksum hook for the datagram ENet is about to send.
  static std::size_t compress(void* context, const ENetBuffer* in, std::size_t in_count,
                              std::size_t in_limit, enet_uint8* out, std::size_t out_limit);
  static std::size_t decompress(void* context, const enet_uint8* in, std::size_t in_limit,
                                enet_uint8* out, std::size_t out_limit);
  // ENet calls it when the host is destroyed or given another compressor: the adapter lets go.
  static void let_go(void* context);
  void close();

  // The hook ENet calls once the header of a datagram is written, just before sending it.
  static enet_uint32 checksum(const ENetBuffer* buffers, std::size_t count);
  // Makes the datagram in the host's buffers the 1.2 one when it is for a 1.2 client.
  void on_send();
  // The client the host addresses by `peer` and `connect_id`; null for any other peer.
  Client* client_named(std::uint16_t peer, std::uint32_t connect_id);

  // Client table and lifetime.
  // A new entry; null when none is free.
  Client* admit(const ENetAddress& address, std::uint32_t session, std::uint16_t own_peer);
  void release(Client& client);
  ENetPeer* peer_of(Client& client) const;

  static std::uint64_t key_of(const ENetAddress& address) {
    return std::uint64_t{address.host} << 16 | address.port;
  }

  ENetHost* host = nullptr;
  ENetCompressor hosts_compressor{};  // The host's own, while ours wraps it.
  // The size of what the host's own compressor made of the datagram being sent, when ENet sends
  // that instead of the commands; 0 otherwise.
  std::size_t compressed = 0;
  std::vector<Client> clients;  // Free or in use; more than the host has peers.
  std::vector<std::size_t> free_entries;
  std::unordered_map<std::uint64_t, std::size_t> by_address;  // Client address to entry.
  std::mt19937 connect_ids;
  std::uint8_t connect_data[MODERN_CONNECT_DATAGRAM] = {};  // A translated CONNECT for ENet.
  // A datagram being sent: as the host wrote it, and in 1.2 form.
  std::vector<std::uint8_t> gathered;
  std::vector<std::uint8_t> outgoing;
};

#endif  // NET_LEGACY_LEGACY_DIALECT_H_
