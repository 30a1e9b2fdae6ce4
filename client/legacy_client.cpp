/*
 * Speaks an older ENet dialect by hand over a bare nonblocking datagram socket, each datagram led
 * by a session word before the peer word and sent time. Outgoing reliable commands wait in
 * `unacknowledged`, keyed by channel and sequence, until an acknowledgement erases them;
 * resend_due() repeats them with doubling timeouts and ends the connection past ENet's limits.
 * Incoming reliable commands pass through `held` so each channel delivers in sequence order, with
 * fragments rebuilt in `assemblies`. service() reads every datagram, sends the queued
 * acknowledgements in MTU-sized batches, resends, pings, then hands the inbox on.
 */
#include "client/legacy_client.h"

#include <algorithm>

#include <enet/protocol.h>

#include "client/bytes.h"
#include "net/legacy/legacy_wire.h"

namespace {

constexpr std::uint8_t kAcknowledgeFlag = ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
constexpr std::uint16_t kSentTimeFlag = ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
constexpr std::uint16_t kNoPeer = LEGACY_NO_PEER;
constexpr std::uint8_t kSystemChannel = 0xFF;
constexpr std::size_t kHeaderSize = LEGACY_SESSION_SIZE + sizeof(ENetProtocolHeader);
constexpr std::size_t kReliableSize = sizeof(ENetProtocolSendReliable);
constexpr std::size_t kFragmentSize = sizeof(ENetProtocolSendFragment);
constexpr std::size_t kUnreliableSize = sizeof(ENetProtocolSendUnreliable);
constexpr std::size_t kAcknowledgeSize = sizeof(ENetProtocolAcknowledge);

}  // namespace

LegacyClient::LegacyClient(const ENetAddress& server, std::uint32_t session, std::uint32_t from)
    : session(session), socket(enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM)), server(server) {
  // On loopback the socket stays there; towards another machine any local address may answer.
  ENetAddress local{};
  local.host = from != ENET_HOST_ANY                            ? from
               : server.host == ENET_HOST_TO_NET_32(0x7F000001) ? server.host
                                                                : ENET_HOST_ANY;
  // Nonblocking, so the receive loop in service() ends once the socket is empty instead of
  // waiting.
  enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
  enet_socket_bind(socket, &local);
  enet_socket_get_address(socket, &address);
}

LegacyClient::LegacyClient(std::uint16_t server_port, std::uint32_t session, std::uint32_t from)
    : LegacyClient(loopback_address(server_port), session, from) {}

LegacyClient::~LegacyClient() { enet_socket_destroy(socket); }

// Built afresh on each call so the sent time is current: 8 bytes of header, a 4-byte command head,
// peer id and MTU, then eight words, 48 bytes in all.
Bytes LegacyClient::connect_datagram() const {
  Bytes bytes;
  put_u32(bytes, session);
  put_u16(bytes, kSentTimeFlag | kNoPeer);
  put_u16(bytes, static_cast<std::uint16_t>(enet_time_get()));
  bytes.push_back(ENET_PROTOCOL_COMMAND_CONNECT | kAcknowledgeFlag);
  bytes.push_back(kSystemChannel);
  put_u16(bytes, 1);
  put_u16(bytes, 0);  // Our own peer id.
  put_u16(bytes, mtu);
  for (std::uint32_t value : {32768u, 2u, 0u, 0u, 5000u, 2u, 2u, session}) put_u32(bytes, value);
  return bytes;
}

// Every proper prefix, shortest first: the 48-byte datagram gives 48 cuts of lengths 0 to 47, the
// first empty.
std::vector<Bytes> LegacyClient::truncated_connects() const {
  const Bytes whole = connect_datagram();
  std::vector<Bytes> cuts;
  for (std::size_t length = 0; length < whole.size(); ++length)
    cuts.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
  return cuts;
}

void LegacyClient::connect() {
  system_sequence = 1;
  const std::uint32_t now = enet_time_get();
  // An empty command stands for the CONNECT, which resend_due() rebuilds with a fresh sent time;
  // it sits on the system channel at sequence 1, where VERIFY_CONNECT erases it.
  unacknowledged[{kSystemChannel, 1}] = unacknowledged_from(Bytes(), now);
  send_raw(connect_datagram());
}

Bytes LegacyClient::datagram(const Bytes& commands) const {
  Bytes bytes;
  put_u32(bytes, session);
  put_u16(bytes, kSentTimeFlag | (peer_id < 0 ? kNoPeer : static_cast<std::uint16_t>(peer_id)));
  put_u16(bytes, static_cast<std::uint16_t>(enet_time_get()));
  bytes.insert(bytes.end(), commands.begin(), commands.end());
  return bytes;
}

Bytes LegacyClient::reliable_command(const Bytes& message, std::uint8_t channel) const {
  Bytes bytes{static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_SEND_RELIABLE | kAcknowledgeFlag),
              channel};
  // Uses the next sequence without taking it, so the caller must advance outgoing_sequence
  // afterwards, as send() does.
  put_u16(bytes, static_cast<std::uint16_t>(outgoing_sequence[channel] + 1));
  put_u16(bytes, static_cast<std::uint16_t>(message.size()));
  bytes.insert(bytes.end(), message.begin(), message.end());
  return bytes;
}

void LegacyClient::send(const Bytes& message, std::uint8_t channel) {
  if (message.size() + kHeaderSize + kReliableSize <= mtu) {
    send_reliable(reliable_command(message, channel));
    ++outgoing_sequence[channel];
    return;
  }
  // With a piece of 1000, a 2500-byte message gives count 3, offsets 0, 1000 and 2000, and a last
  // length of 500.
  const std::size_t piece = mtu - kHeaderSize - kFragmentSize;
  const std::size_t count = (message.size() + piece - 1) / piece;
  const auto start = static_cast<std::uint16_t>(outgoing_sequence[channel] + 1);
  for (std::size_t number = 0; number < count; ++number) {
    const std::size_t offset = number * piece;
    const std::size_t length = std::min(piece, message.size() - offset);
    Bytes command{static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | kAcknowledgeFlag),
                  channel};
    put_u16(command, ++outgoing_sequence[channel]);
    // Each fragment takes its own channel sequence, and all carry the first as `start`, which
    // reassemble() groups them by.
    put_u16(command, start);
    put_u16(command, static_cast<std::uint16_t>(length));
    put_u32(command, static_cast<std::uint32_t>(count));
    put_u32(command, static_cast<std::uint32_t>(number));
    put_u32(command, static_cast<std::uint32_t>(message.size()));
    put_u32(command, static_cast<std::uint32_t>(offset));
    command.insert(command.end(), message.begin() + offset, message.begin() + offset + length);
    send_reliable(command);
  }
}

void LegacyClient::disconnect() {
  disconnect_sequence = ++system_sequence;
  Bytes command{ENET_PROTOCOL_COMMAND_DISCONNECT | kAcknowledgeFlag, kSystemChannel};
  put_u16(command, disconnect_sequence);
  put_u32(command, 0);
  send_reliable(command);
}

void LegacyClient::send_raw(const Bytes& datagram) {
  ENetBuffer buffer;
  buffer.data = const_cast<std::uint8_t*>(datagram.data());
  buffer.dataLength = datagram.size();
  enet_socket_send(socket, &server, &buffer, 1);
}

void LegacyClient::send_datagram(const Bytes& commands) { send_raw(datagram(commands)); }

LegacyClient::Unacknowledged LegacyClient::unacknowledged_from(const Bytes& command,
                                                               std::uint32_t now) const {
  // The round trip plus four variances; the limit is ENET_PEER_TIMEOUT_LIMIT times that, against
  // which resend_due() checks the doubled timeout.
  const std::uint32_t timeout = round_trip + 4 * round_trip_variance;
  return {command, now, now, timeout, ENET_PEER_TIMEOUT_LIMIT * timeout};
}

void LegacyClient::send_reliable(const Bytes& command) {
  const std::uint32_t now = enet_time_get();
  unacknowledged[{command[1], get_u16(&command[2])}] = unacknowledged_from(command, now);
  send_datagram(command);
}

void LegacyClient::acknowledged(std::uint8_t channel, std::uint16_t sequence,
                                std::uint16_t sent_time) {
  // Only an acknowledgement that clears an outstanding command yields a sample, so duplicate or
  // stale ones leave the estimate alone.
  if (unacknowledged.erase({channel, sequence}) == 0) return;
  // ENet's estimate: a variance that decays by a quarter, the mean moving an eighth of the way;
  // the first sample replaces the default outright.
  const std::uint32_t sample = std::max<std::uint32_t>(
      static_cast<std::uint16_t>(static_cast<std::uint16_t>(enet_time_get()) - sent_time), 1);
  // The sample is taken in 16 bits to match the sent time: clock low bits of 5 against a sent time
  // of 65530 give 11, and it is never below 1.
  if (!round_trip_measured) {
    round_trip_measured = true;
    round_trip = sample;
    round_trip_variance = (sample + 1) / 2;
    return;
  }
  // The mean moves first, and the variance then adds a quarter of the gap to the new mean: from
  // round trip 100, variance 20 and a sample of 180, variance 15, round trip 110, variance 15 + 17
  // = 32.
  round_trip_variance -= round_trip_variance / 4;
  if (sample >= round_trip) {
    round_trip += (sample - round_trip) / 8;
    round_trip_variance += (sample - round_trip) / 4;
  } else {
    round_trip -= (round_trip - sample) / 8;
    round_trip_variance += (round_trip - sample) / 4;
  }
}

void LegacyClient::resend_due() {
  const std::uint32_t now = enet_time_get();
  for (auto& [key, waiting] : unacknowledged) {
    if (now - waiting.sent < waiting.timeout) continue;
    // ENet's limits: 30 s at most, and at least 5 s once the timeout has grown 32 times.
    const std::uint32_t waited = now - waiting.first_sent;
    if (waited >= ENET_PEER_TIMEOUT_MAXIMUM ||
        (waiting.timeout >= waiting.timeout_limit && waited >= ENET_PEER_TIMEOUT_MINIMUM)) {
      connected = false;
      disconnected = true;
      // Clearing invalidates the loop's iterator, so the method returns at once.
      unacknowledged.clear();
      return;
    }
    waiting.sent = now;
    waiting.timeout *= 2;
    if (waiting.command.empty()) {
      send_raw(connect_datagram());
    } else {
      send_datagram(waiting.command);
    }
  }
}

void LegacyClient::service() {
  std::uint8_t data[4096];
  ENetBuffer buffer;
  buffer.data = data;
  buffer.dataLength = sizeof data;
  int received;
  while ((received = enet_socket_receive(socket, nullptr, &buffer, 1)) > 0) {
    const auto length = static_cast<std::size_t>(received);
    largest_datagram = std::max(largest_datagram, length);
    // Anything shorter than session and peer word, or from another session, is dropped before it
    // counts as traffic.
    if (length < 6 || get_u32(data) != session) continue;
    last_received = enet_time_get();
    const bool has_sent_time = (get_u16(data + 4) & kSentTimeFlag) != 0;
    // Without the sent-time flag, commands start at byte 6 and acknowledgements echo a sent time
    // of 0.
    const std::size_t header = has_sent_time ? 8 : 6;
    const std::uint16_t sent_time = has_sent_time && length >= 8 ? get_u16(data + 6) : 0;
    for (std::size_t at = header; at < length;) {
      const std::size_t size = handle_command(data + at, length - at, sent_time);
      if (size == 0) break;
      at += size;
    }
  }
  // Acknowledgements go out in datagrams that fit the MTU.
  const std::size_t per_datagram = (mtu - kHeaderSize) / kAcknowledgeSize * kAcknowledgeSize;
  // A byte count rounded down to whole acknowledgements: with 100 bytes of room and 8-byte
  // acknowledgements, 96 bytes, 12 per datagram.
  for (std::size_t at = 0; at < acknowledgements.size(); at += per_datagram) {
    const std::size_t end = std::min(acknowledgements.size(), at + per_datagram);
    send_datagram(Bytes(acknowledgements.begin() + at, acknowledgements.begin() + end));
  }
  acknowledgements.clear();
  if (!disconnected) resend_due();
  if (!disconnected) ping_if_quiet();
  // Only once everything read is acknowledged, as ENet's service does.
  hand_on_inbox();
}

void LegacyClient::ping_if_quiet() {
  // Pings only a connected client with nothing outstanding, so pings never pile up behind an
  // unanswered command, and only after a quiet interval; the acknowledgement refreshes
  // last_received.
  if (!connected || !unacknowledged.empty() ||
      enet_time_get() - last_received < ENET_PEER_PING_INTERVAL) {
    return;
  }
  Bytes command{ENET_PROTOCOL_COMMAND_PING | kAcknowledgeFlag, kSystemChannel};
  put_u16(command, ++system_sequence);
  send_reliable(command);
}

std::size_t LegacyClient::handle_command(const std::uint8_t* command, std::size_t remaining,
                                         std::uint16_t sent_time) {
  const std::size_t size = legacy_command_size(command, remaining);
  if (size == 0 || size > remaining) return 0;
  // Duplicates are acknowledged too, so a resend whose first acknowledgement was lost still gets
  // one.
  if (command[0] & kAcknowledgeFlag) acknowledge(command, sent_time);
  switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
      accept_reliable(command, size);
      break;
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
      // Unreliable payloads skip ordering and join the inbox even when on_message is set;
      // hand_on_inbox() passes them on at the end of service().
      inbox.emplace_back(command + kUnreliableSize, command + size);
      break;
    default:
      handle_system(command);
  }
  return size;
}

void LegacyClient::handle_system(const std::uint8_t* command) {
  switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
      // Byte 4 holds the acknowledged sequence and byte 6 the echoed sent time, as acknowledge()
      // writes them.
      acknowledged(command[1], get_u16(command + 4), get_u16(command + 6));
      if (disconnect_sequence != 0 && command[1] == kSystemChannel &&
          get_u16(command + 4) == disconnect_sequence) {
        connected = false;
        disconnected = true;
      }
      break;
    // The CONNECT entry is erased directly rather than through acknowledged(), so the handshake
    // gives no round-trip sample.
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
      unacknowledged.erase({kSystemChannel, 1});  // Answers the CONNECT.
      peer_id = get_u16(command + 4);
      mtu = std::min(mtu, get_u16(command + 6));
      connected = true;
      break;
    case ENET_PROTOCOL_COMMAND_DISCONNECT:
      connected = false;
      disconnected = true;
      unacknowledged.clear();
      break;
  }
}

void LegacyClient::accept_reliable(const std::uint8_t* command, std::size_t size) {
  const std::uint8_t channel = command[1];
  const std::uint16_t sequence = get_u16(command + 2);
  // The int16 difference orders sequences across wraparound: with the channel at 65535, sequence 0
  // gives 1 and is new; anything at or behind the channel is a duplicate.
  if (static_cast<std::int16_t>(sequence - incoming_sequence[channel]) <= 0) return;  // Again.
  held[{channel, sequence}] = Bytes(command, command + size);
  // Drains every consecutive successor, so one arrival that fills a gap releases all held commands
  // behind it, in order.
  for (auto next = held.find({channel, incoming_sequence[channel] + 1}); next != held.end();
       next = held.find({channel, incoming_sequence[channel] + 1})) {
    ++incoming_sequence[channel];
    deliver(next->second);
    held.erase(next);
  }
}

void LegacyClient::deliver(const Bytes& command) {
  if ((command[0] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) {
    inbox.emplace_back(command.begin() + kReliableSize, command.end());
  } else {
    reassemble(command);
  }
}

void LegacyClient::reassemble(const Bytes& command) {
  const std::uint16_t start = get_u16(&command[4]);
  const std::uint32_t count = get_u32(&command[8]);
  const std::uint32_t total = get_u32(&command[16]);
  const std::uint32_t offset = get_u32(&command[20]);
  const std::size_t length = command.size() - kFragmentSize;
  // Rejects fragments declaring no count, a message over 1 MiB, or bytes past the declared total.
  if (count == 0 || total > (1u << 20) || offset > total || length > total - offset) return;
  Assembly& assembly = assemblies[{command[1], start}];
  // A fragments_left of zero marks an entry not yet begun: the first fragment to arrive sizes the
  // buffer and sets the count.
  if (assembly.fragments_left == 0) {
    assembly.data.assign(total, 0);
    assembly.fragments_left = count;
  }
  std::copy(command.begin() + kFragmentSize, command.end(), assembly.data.begin() + offset);
  // Counting is enough because accept_reliable() passes each sequence once; the last fragment
  // pushes the whole message and frees the entry.
  if (--assembly.fragments_left == 0) {
    inbox.push_back(assembly.data);
    assemblies.erase({command[1], start});
  }
}

void LegacyClient::acknowledge(const std::uint8_t* command, std::uint16_t sent_time) {
  // The command and channel, the acknowledged sequence both in the header and as the received
  // sequence, then the sent time big-endian, which handle_system() reads back at bytes 4 and 6.
  const std::uint8_t ack[kAcknowledgeSize] = {ENET_PROTOCOL_COMMAND_ACKNOWLEDGE,
                                              command[1],
                                              command[2],
                                              command[3],
                                              command[2],
                                              command[3],
                                              static_cast<std::uint8_t>(sent_time >> 8),
                                              static_cast<std::uint8_t>(sent_time)};
  acknowledgements.insert(acknowledgements.end(), ack, ack + kAcknowledgeSize);
}
