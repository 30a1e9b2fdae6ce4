// A client of the ENet 1.2 series, written by hand over a raw UDP socket, as the game's older
// clients speak to the server. It connects, acknowledges whatever asks for it, sends
// reliable messages (in fragments above its MTU), reassembles what it receives and disconnects.
// Like ENet, it resends every reliable command (CONNECT and DISCONNECT too) until it is
// acknowledged, after a round-trip estimate that doubles with every resend, and gives the
// connection up when that fails for as long as ENet would. It pings a quiet server as ENet does,
// which keeps that estimate current. service() never waits.

#ifndef CLIENT_LEGACY_CLIENT_H_
#define CLIENT_LEGACY_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <enet/enet.h>

#include "client/bytes.h"
#include "client/client.h"

class LegacyClient : public Client {
 public:
  // Opens the socket, on `from` when given; nothing is sent before connect(). `session` names
  // the connection in every datagram.
  LegacyClient(const ENetAddress& server, std::uint32_t session,
               std::uint32_t from = ENET_HOST_ANY);
  // The same towards 127.0.0.1 at `server_port`.
  LegacyClient(std::uint16_t server_port, std::uint32_t session,
               std::uint32_t from = ENET_HOST_ANY);
  ~LegacyClient() override;

  // Sends the CONNECT datagram.
  void connect();
  // Reads every datagram waiting, handles its commands, sends the acknowledgements and resends
  // what is due.
  void service() override;
  // Queues nothing: sends a reliable message at once, in fragments when it exceeds the MTU.
  void send(const Bytes& message, std::uint8_t channel = 0) override;
  // Sends a reliable DISCONNECT; `disconnected` is set when the server acknowledges it.
  void disconnect() override;

  // The CONNECT datagram that connect() sends: 48 bytes.
  Bytes connect_datagram() const;
  // That datagram cut short at every length from 0 to 47 bytes, shortest first.
  std::vector<Bytes> truncated_connects() const;
  // A datagram with this client's header (session, peer id, sent time) and `commands`.
  Bytes datagram(const Bytes& commands) const;
  // A SEND_RELIABLE command carrying `message` with the next sequence number of `channel`, which
  // is not used up, so that a datagram the server drops leaves the sequence as it was.
  Bytes reliable_command(const Bytes& message, std::uint8_t channel = 0) const;
  void send_raw(const Bytes& datagram);

  std::uint16_t port() const { return address.port; }
  // For a caller that waits until the socket is readable before calling service().
  ENetSocket socket_handle() const override { return socket; }

  static constexpr std::uint16_t offered_mtu = 1400;  // ENet 1.2's default.

  const std::uint32_t session;
  int peer_id = -1;                  // The server's peer index for us, from VERIFY_CONNECT.
  std::uint16_t mtu = offered_mtu;   // Ours, lowered to what the server answers.
  std::size_t largest_datagram = 0;  // Of all received.

 private:
  // Handles one command; returns its size, 0 when it is malformed (the rest is then skipped).
  std::size_t handle_command(const std::uint8_t* command, std::size_t remaining,
                             std::uint16_t sent_time);
  void handle_system(const std::uint8_t* command);
  void accept_reliable(const std::uint8_t* command, std::size_t size);
  void deliver(const Bytes& command);
  void reassemble(const Bytes& command);
  void acknowledge(const std::uint8_t* command, std::uint16_t sent_time);
  void send_datagram(const Bytes& commands);
  // Sends a reliable command and keeps it until it is acknowledged.
  void send_reliable(const Bytes& command);
  void acknowledged(std::uint8_t channel, std::uint16_t sequence, std::uint16_t sent_time);
  void resend_due();
  // Sends a reliable PING when the server has been quiet and nothing awaits its answer.
  void ping_if_quiet();

  // A reliable command not yet acknowledged; the CONNECT is kept as its whole datagram.
  struct Unacknowledged {
    Bytes command;
    std::uint32_t first_sent = 0;
    std::uint32_t sent = 0;
    std::uint32_t timeout = 0;
    std::uint32_t timeout_limit = 0;  // ENet's: 32 times the first timeout.
  };

  // A command sent now, to wait for as ENet would by the round trip measured so far.
  Unacknowledged unacknowledged_from(const Bytes& command, std::uint32_t now) const;

  struct Assembly {
    Bytes data;
    std::uint32_t fragments_left = 0;
  };

  ENetSocket socket;
  ENetAddress server;
  ENetAddress address{};              // Ours.
  std::uint16_t system_sequence = 0;  // Channel 0xFF: connect, pings, disconnect.
  std::uint16_t outgoing_sequence[256] = {};
  std::uint16_t incoming_sequence[256] = {};  // Last reliable command delivered, per channel.
  std::map<std::pair<int, std::uint16_t>, Bytes> held;  // Reliable commands that came early.
  std::map<std::pair<int, std::uint16_t>, Assembly> assemblies;  // By channel, first fragment.
  Bytes acknowledgements;                                        // Commands to send with service().
  std::uint16_t disconnect_sequence = 0;                         // 0: we have not disconnected.
  // By channel and sequence number.
  std::map<std::pair<int, std::uint16_t>, Unacknowledged> unacknowledged;
  std::uint32_t round_trip = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;  // ENet's estimate, in ms.
  std::uint32_t round_trip_variance = 0;
  bool round_trip_measured = false;
  std::uint32_t last_received = 0;  // ENet's time of the last datagram from the server.
};

#endif  // CLIENT_LEGACY_CLIENT_H_
