// A client of the ENet 1.3 series, as the game's current clients are: its own ENet host with one
// peer towards the server. It connects when made; every message it receives is queued.

#ifndef CLIENT_ENET_CLIENT_H_
#define CLIENT_ENET_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <enet/enet.h>

#include "client/client.h"

class EnetClient : public Client {
 public:
  // Starts connecting to `server` on `channels` channels, from `local_host` (ENet's byte order;
  // ENET_HOST_ANY: whatever the system picks). Requires: enet_initialize() succeeded.
  explicit EnetClient(const ENetAddress& server, std::size_t channels = 2,
                      std::uint32_t local_host = ENET_HOST_ANY);
  // The same towards 127.0.0.1 at `port`.
  explicit EnetClient(std::uint16_t port, std::size_t channels = 2,
                      std::uint32_t local_host = ENET_HOST_ANY);
  ~EnetClient() override;

  void send(const Bytes& message, std::uint8_t channel = 0) override;
  void service() override;
  void flush() override;
  void disconnect() override;
  ENetSocket socket_handle() const override;

  // Records, straight off the wire and before ENet reads them, the payload of every reliable
  // send and a {0xFF} for every disconnect command. ENet drops messages that share a datagram
  // with a disconnect, so this is the only way to see what a kicked client was sent.
  void record_wire();

  std::vector<Bytes> wire;  // What record_wire() saw.

 private:
  static int intercept(ENetHost* host, ENetEvent* event);

  ENetHost* host;  // Null when it could not be made; the client then never connects.
  ENetPeer* peer;
};

#endif  // CLIENT_ENET_CLIENT_H_
