// What a client of either dialect offers: reliable sends, a service that never waits, a graceful
// disconnection, and what it has learnt so far. The session steps (client/steps.h) drive either
// kind through this. One thread only, the one that made it.

#ifndef CLIENT_CLIENT_H_
#define CLIENT_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include <enet/enet.h>

#include "client/bytes.h"

class Client {
 public:
  Client() = default;
  virtual ~Client() = default;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a reliable message on `channel`.
  virtual void send(const Bytes& message, std::uint8_t channel = 0) = 0;
  // Takes every datagram or event that is ready, without waiting.
  virtual void service() = 0;
  // Sends what send() has queued now rather than at the next service(). A client that sends at
  // once has nothing to do.
  virtual void flush() {}
  // Starts a graceful disconnection; `disconnected` is set once it is done.
  virtual void disconnect() = 0;
  // The socket to wait on between services; ENET_SOCKET_NULL when there is none.
  virtual ENetSocket socket_handle() const = 0;

  bool connected = false;     // The connection completed and is not yet lost.
  bool disconnected = false;  // The server disconnected us, acknowledged our disconnect, or the
                              // connection failed.
  int number = -1;            // From SKELNET_ASSIGN_NUMBER; -1 before the handshake.
  int room = -1;              // From the last SKELNET_ROOM_CHANGE; -1 before any.
  std::deque<Bytes> inbox;    // Every message received and not yet taken, oldest first.
  // When set, service() hands every message received to it instead of queuing it in `inbox`:
  // for tools that look at each message once and keep none.
  std::function<void(const std::uint8_t* data, std::size_t length)> on_message;

 protected:
  void receive(const std::uint8_t* data, std::size_t length) {
    if (on_message) {
      on_message(data, length);
    } else {
      inbox.emplace_back(data, data + length);
    }
  }
  // Hands what the inbox holds to on_message, when set.
  void hand_on_inbox() {
    while (on_message && !inbox.empty()) {
      const Bytes message = std::move(inbox.front());
      inbox.pop_front();
      on_message(message.data(), message.size());
    }
  }
};

// 127.0.0.`n`, in ENet's byte order. Linux routes all of 127/8 to the loopback device, so
// clients on one machine can stand for players at distinct addresses.
inline std::uint32_t loopback_host(std::uint8_t n = 1) {
  return ENET_HOST_TO_NET_32(0x7F000000u | n);
}

// 127.0.0.1 at `port`.
inline ENetAddress loopback_address(std::uint16_t port) {
  ENetAddress address{};
  address.host = loopback_host();
  address.port = port;
  return address;
}

#endif  // CLIENT_CLIENT_H_
