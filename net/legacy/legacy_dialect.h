// Serves ENet 1.2 clients on the port of an ENet 1.3 host. Each 1.2 client becomes an ordinary
// peer of the host whose address is a UDP socket of ours on 127.0.0.1: its datagrams are
// translated in the host's intercept hook and handed to ENet as if they came from that socket,
// and what the host sends to that socket is translated in pump() and sent to the client from the
// host's own socket. 1.3 clients pass untouched. Owned by the server; every call, and the hook,
// runs on the thread that services the host.

#ifndef NET_LEGACY_LEGACY_DIALECT_H_
#define NET_LEGACY_LEGACY_DIALECT_H_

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
  // checksums its datagrams (1.2 clients could not) or already has an intercept hook, or when
  // attached_hosts_max adapters are attached already.
  // Requires: `host` outlives the attachment.
  void attach(ENetHost* host);
  // Sends on whatever the host has sent to 1.2 clients, closes every socket and removes the hook.
  // Call after the host's last flush and before it is destroyed.
  void detach();
  bool is_attached() const { return host != nullptr; }

  // Sends on to 1.2 clients what the host has sent them, then ends the state of clients whose
  // peers are gone and of connection attempts that took too long. Never waits. Call it before
  // and after the host is serviced.
  void pump();

  // The sockets that pump() reads, for a main loop that waits on them with the host's socket.
  std::vector<ENetSocket> sockets() const;
  // The host part of the address a peer of the host really stands for: a 1.2 client's own for
  // the address of its socket, `peer_address`'s for any other peer.
  std::uint32_t origin_host(const ENetAddress& peer_address) const;
  // 1.2 clients known: connected, or still trying.
  std::size_t client_count() const { return by_address.size(); }

  // A flood of forged CONNECTs holds at most this many peer slots and sockets at once; the
  // oldest attempt makes room for a new one.
  static constexpr std::size_t attempts_max = 16;
  // An attempt not connected by then is ended, in the host's milliseconds.
  static constexpr std::uint32_t attempt_timeout = 5000;
  static constexpr std::size_t attached_hosts_max = 8;

 private:
  // One 1.2 client: where it is, and the socket that stands for it towards the host.
  struct Client {
    ENetAddress address{};  // The client's own.
    ENetAddress proxy{};    // The socket's; the address of the client's peer in the host.
    ENetSocket socket = ENET_SOCKET_NULL;  // ENET_SOCKET_NULL: the entry is free.
    std::uint32_t session = 0;
    std::uint32_t since = 0;    // Host time of the CONNECT.
    std::uint64_t arrival = 0;  // Orders attempts that share a millisecond.
    int peer = -1;              // Index in the host's peers once found; -1 before.
    bool connected = false;     // Its peer has completed the connection.
  };

  // The hook ENet calls for every datagram; finds the adapter of the host.
  static int intercept(ENetHost* host, ENetEvent* event);
  // Returns 1 to drop the datagram, 0 to let ENet read what receivedData now holds.
  int on_datagram();
  int on_client_datagram(Client& client);
  int on_connect();

  // Client table and lifetime.
  // A new entry with its socket open; null when none is free or the socket cannot be opened.
  Client* admit(const ENetAddress& address, std::uint32_t session);
  // Ends the oldest attempt when attempts_max are under way.
  void make_room_for_attempt();
  bool open_proxy(Client& client) const;
  void release(Client& client);
  ENetPeer* peer_of(Client& client) const;
  void settle(Client& client);
  bool is_connected(Client& client) const;

  // Towards the clients.
  void forward(Client& client);
  void send_to_client(const Client& client, const std::uint8_t* data, std::size_t length);
  // Writes a compressed datagram of the host uncompressed to `expanded`; 0 when it cannot.
  std::size_t expand(const std::uint8_t* data, std::size_t length);

  static std::uint64_t key_of(const ENetAddress& address) {
    return std::uint64_t{address.host} << 16 | address.port;
  }

  ENetHost* host = nullptr;     // Null while detached.
  ENetAddress host_source{};    // Where the host's datagrams come from, seen from 127.0.0.1.
  std::vector<Client> clients;  // host->peerCount + attempts_max entries, free or in use.
  std::unordered_map<std::uint64_t, std::size_t> by_address;  // Client address to entry.
  std::uint64_t arrivals = 0;                                 // CONNECTs admitted so far.
  std::uint8_t connect_data[MODERN_CONNECT_DATAGRAM] = {};    // A translated CONNECT for ENet.
  std::uint8_t received[ENET_PROTOCOL_MAXIMUM_MTU] = {};      // From a proxy socket.
  std::uint8_t expanded[ENET_PROTOCOL_MAXIMUM_MTU] = {};      // A decompressed datagram.
  std::uint8_t outgoing[ENET_PROTOCOL_MAXIMUM_MTU + LEGACY_SESSION_SIZE] = {};  // To a client.
};

#endif  // NET_LEGACY_LEGACY_DIALECT_H_
