#include "net/legacy/legacy_wire.h"

#include <algorithm>
#include <cstring>

#include <enet/protocol.h>

#include "net/byte_order.h"

namespace {

constexpr std::uint16_t kSentTimeFlag = ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
constexpr std::uint16_t kCompressedFlag = ENET_PROTOCOL_HEADER_FLAG_COMPRESSED;
constexpr std::uint8_t kConnectWithAcknowledge =
    std::uint8_t{ENET_PROTOCOL_COMMAND_CONNECT} |
    std::uint8_t{ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE};
constexpr std::size_t kCommandHeaderSize = sizeof(ENetProtocolCommandHeader);
// 1.2's own layouts, which 1.3's headers do not describe.
constexpr std::size_t kLegacyConnectSize =
    LEGACY_CONNECT_DATAGRAM - LEGACY_SESSION_SIZE - sizeof(ENetProtocolHeader);
constexpr std::size_t kLegacyVerifyConnectSize = 36;
constexpr std::size_t kModernVerifyConnectSize = sizeof(ENetProtocolVerifyConnect);
constexpr std::size_t kFragmentSize = sizeof(ENetProtocolSendFragment);

// The fixed part of each command that both dialects share, by command number; 0 for the
// commands that differ or do not exist in both.
constexpr std::size_t kSharedFixedSize[ENET_PROTOCOL_COMMAND_MASK + 1] = {
    0,
    sizeof(ENetProtocolAcknowledge),
    0,
    0,
    sizeof(ENetProtocolDisconnect),
    sizeof(ENetProtocolPing),
    sizeof(ENetProtocolSendReliable),
    sizeof(ENetProtocolSendUnreliable),
    sizeof(ENetProtocolSendFragment),
    sizeof(ENetProtocolSendUnsequenced),
    sizeof(ENetProtocolBandwidthLimit),
    sizeof(ENetProtocolThrottleConfigure),
};

// Payload bytes after the fixed part: sends carry their length in the command.
// Requires: the fixed part is readable.
std::size_t payload_length(const std::uint8_t* command) {
  switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
      return get_u16(command + 4);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
      return get_u16(command + 6);
    default:
      return 0;
  }
}

// Size of the command at `command` when it is one both dialects share and lies whole within
// `remaining` bytes; 0 otherwise.
std::size_t shared_command_size(const std::uint8_t* command, std::size_t remaining) {
  if (remaining < kCommandHeaderSize) return 0;
  const std::size_t fixed = kSharedFixedSize[command[0] & ENET_PROTOCOL_COMMAND_MASK];
  if (fixed == 0 || remaining < fixed) return 0;
  const std::size_t size = fixed + payload_length(command);
  return size <= remaining ? size : 0;
}

// Size of the unreliable fragment at `command`, which 1.2 does not have; 0 when cut short.
std::size_t unreliable_fragment_size(const std::uint8_t* command, std::size_t remaining) {
  if (remaining < kFragmentSize) return 0;
  const std::size_t size = kFragmentSize + payload_length(command);
  return size <= remaining ? size : 0;
}

// Writes the 1.2 VERIFY_CONNECT for the 1.3 one at `in`; false when it belongs to another
// connection attempt than the client's. Requires: 44 bytes at `in`, 36 at `out`.
bool write_legacy_verify_connect(const std::uint8_t* in, std::uint32_t connect_id,
                                 std::uint8_t* out) {
  if (get_u32(in + 40) != connect_id) return false;
  std::memcpy(out, in, 6);  // Command header and the host's peer id for the client.
  // The host's MTU for the peer, grown by the 4 bytes a 1.2 header has more: every datagram the
  // host sends fits the client, and every datagram the client sends fits the host's MTU again
  // once translated. Where ENet's own default is below what the client offered (1392 in 1.3.18
  // against the 1400 of 1.2 clients) the client gets less than it asked for; never more.
  const std::uint32_t mtu = get_u32(in + 8) + LEGACY_SESSION_SIZE;
  put_u16(out + 6, static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu, LEGACY_MTU_MAXIMUM)));
  std::memcpy(out + 8, in + 12, 28);  // Window, channels, bandwidths and throttle.
  return true;
}

}  // namespace

bool is_legacy_connect(const std::uint8_t* data, std::size_t length) {
  return length == LEGACY_CONNECT_DATAGRAM &&
         get_u16(data + 4) == (kSentTimeFlag | LEGACY_NO_PEER) &&
         data[8] == kConnectWithAcknowledge && std::memcmp(data, data + 44, 4) == 0;
}

std::uint16_t legacy_connect_peer(const std::uint8_t* in) { return get_u16(in + 12); }

bool modern_connect_from_legacy(const std::uint8_t* in, const LegacyPeer& as,
                                std::uint8_t (&out)[MODERN_CONNECT_DATAGRAM]) {
  if (legacy_connect_peer(in) >= MODERN_NO_PEER) return false;
  put_u16(out, kSentTimeFlag | MODERN_NO_PEER);
  std::memcpy(out + 2, in + 6, 2);  // Sent time.
  std::memcpy(out + 4, in + 8, 4);  // Command header.
  put_u16(out + 8, as.host_peer);
  out[10] = 0xFF;  // Both sessions: the host chooses.
  out[11] = 0xFF;
  const std::uint32_t mtu =
      std::clamp<std::uint32_t>(get_u16(in + 14), ENET_PROTOCOL_MINIMUM_MTU, LEGACY_MTU_MAXIMUM);
  put_u32(out + 12, mtu - LEGACY_SESSION_SIZE);
  std::memcpy(out + 16, in + 16, 28);  // Window, channels, bandwidths and throttle.
  put_u32(out + 44, as.connect_id);
  put_u32(out + 48, 0);  // No connect data.
  return true;
}

bool read_legacy_header(const std::uint8_t* data, std::size_t length, LegacyHeader* header) {
  if (length < LEGACY_SESSION_SIZE + 2) return false;
  const std::uint16_t word = get_u16(data + 4);
  header->session = get_u32(data);
  header->peer = word & LEGACY_NO_PEER;
  header->sent_time = (word & kSentTimeFlag) != 0;
  header->size = LEGACY_SESSION_SIZE + (header->sent_time ? 4 : 2);
  return length >= header->size;
}

std::uint8_t* modern_from_legacy_in_place(std::uint8_t* data, const LegacyHeader& header,
                                          std::uint8_t host_session) {
  const std::uint16_t session_bits =
      (host_session << ENET_PROTOCOL_HEADER_SESSION_SHIFT) & ENET_PROTOCOL_HEADER_SESSION_MASK;
  const std::uint16_t flags = header.sent_time ? kSentTimeFlag : 0;
  put_u16(data + LEGACY_SESSION_SIZE,
          static_cast<std::uint16_t>(flags | session_bits | header.peer));
  return data + LEGACY_SESSION_SIZE;
}

std::size_t modern_command_size(const std::uint8_t* command, std::size_t remaining) {
  if (remaining < kCommandHeaderSize) return 0;
  switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_CONNECT:
      return remaining < sizeof(ENetProtocolConnect) ? 0 : sizeof(ENetProtocolConnect);
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
      return remaining < kModernVerifyConnectSize ? 0 : kModernVerifyConnectSize;
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
      return unreliable_fragment_size(command, remaining);
    default:
      return shared_command_size(command, remaining);
  }
}

std::size_t legacy_command_size(const std::uint8_t* command, std::size_t remaining) {
  if (remaining < kCommandHeaderSize) return 0;
  switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_CONNECT:
      return remaining < kLegacyConnectSize ? 0 : kLegacyConnectSize;
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
      return remaining < kLegacyVerifyConnectSize ? 0 : kLegacyVerifyConnectSize;
    default:
      return shared_command_size(command, remaining);
  }
}

bool legacy_commands_are_valid(const std::uint8_t* commands, std::size_t length) {
  std::size_t offset = 0;
  while (offset < length) {
    const std::size_t size = shared_command_size(commands + offset, length - offset);
    if (size == 0) return false;
    offset += size;
  }
  return true;
}

std::size_t legacy_from_modern(const std::uint8_t* in, std::size_t length, const LegacyPeer& to,
                               std::uint8_t* out, std::size_t capacity) {
  if (length < 2) return 0;
  const std::uint16_t word = get_u16(in);
  const std::size_t header = (word & kSentTimeFlag) ? 4 : 2;
  if ((word & kCompressedFlag) || length < header || capacity < header + LEGACY_SESSION_SIZE) {
    return 0;
  }
  put_u32(out, to.session);
  put_u16(out + 4, static_cast<std::uint16_t>((word & kSentTimeFlag) | to.own_peer));
  std::memcpy(out + 6, in + 2, header - 2);
  std::size_t read = header;
  std::size_t written = header + LEGACY_SESSION_SIZE;
  while (read < length) {
    const std::uint8_t* command = in + read;
    const std::size_t remaining = length - read;
    std::size_t size = 0;
    switch (command[0] & ENET_PROTOCOL_COMMAND_MASK) {
      case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
        if (remaining < kModernVerifyConnectSize || capacity - written < kLegacyVerifyConnectSize ||
            !write_legacy_verify_connect(command, to.connect_id, out + written)) {
          return 0;
        }
        read += kModernVerifyConnectSize;
        written += kLegacyVerifyConnectSize;
        continue;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        // A 1.2 client would stop reading the datagram here; an unreliable part may be lost.
        size = unreliable_fragment_size(command, remaining);
        if (size == 0) return 0;
        read += size;
        continue;
      default:
        size = shared_command_size(command, remaining);
        if (size == 0 || capacity - written < size) return 0;
        std::memcpy(out + written, command, size);
        read += size;
        written += size;
    }
  }
  return written;
}
