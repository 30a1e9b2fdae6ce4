// The two ENet wire dialects side by side: the 1.2 series that the game's clients speak and the
// 1.3 series that the host speaks. Pure functions on datagram bytes; no state, any thread.
//
// The dialects differ only in the datagram header and in CONNECT and VERIFY_CONNECT. A 1.2
// header is a 32-bit session id, then a peer word (bit 15 sent-time flag, bits 0-14 peer id,
// 0x7FFF none yet), then the sent time when flagged. A 1.3 header is the peer word alone (bit 15
// sent time, bit 14 compressed, bits 12-13 session, bits 0-11 peer id, 0xFFF none yet) and the
// sent time. Every other command is the same byte for byte, except that 1.3's unreliable fragment
// does not exist in 1.2. All multi-byte fields are big-endian.

#ifndef NET_LEGACY_LEGACY_WIRE_H_
#define NET_LEGACY_LEGACY_WIRE_H_

#include <cstddef>
#include <cstdint>

constexpr std::size_t LEGACY_SESSION_SIZE = 4;       // What a 1.2 header has more than 1.3's.
constexpr std::size_t LEGACY_CONNECT_DATAGRAM = 48;  // Header of 8, CONNECT of 40.
constexpr std::size_t MODERN_CONNECT_DATAGRAM = 52;  // Header of 4, CONNECT of 48.
constexpr std::uint16_t LEGACY_NO_PEER = 0x7FFF;
constexpr std::uint16_t MODERN_NO_PEER = 0xFFF;
// The largest datagram either dialect reads; a 1.2 client offered more would be sent datagrams
// it truncates, since ours are 4 bytes longer than the host's.
constexpr std::size_t LEGACY_MTU_MAXIMUM = 4096;

// A 1.2 client as the host knows it. Its translated CONNECT names it by a peer id and a connect
// id of ours, which come back in the header of every datagram the host sends it.
struct LegacyPeer {
  std::uint32_t session = 0;
  std::uint16_t own_peer = 0;   // The client's own peer id, for the headers it receives.
  std::uint16_t host_peer = 0;  // Below MODERN_NO_PEER.
  std::uint32_t connect_id = 0;
};

// The fields of a 1.2 datagram header.
struct LegacyHeader {
  std::uint32_t session = 0;
  std::uint16_t peer = 0;  // 0 to 0x7FFF; LEGACY_NO_PEER before the connection is made.
  bool sent_time = false;
  std::size_t size = 0;  // 6, or 8 with the sent time.
};

// True when `data` is a whole 1.2 CONNECT datagram: exactly 48 bytes, no peer yet with the sent
// time, CONNECT with the acknowledge flag, and the session id of the header repeated in CONNECT.
// A 1.3 datagram has an unknown command where a 1.2 CONNECT has its peer word, so none matches.
bool is_legacy_connect(const std::uint8_t* data, std::size_t length);

// The client's own peer id in a 1.2 CONNECT datagram.
// Requires: is_legacy_connect(in, LEGACY_CONNECT_DATAGRAM).
std::uint16_t legacy_connect_peer(const std::uint8_t* in);

// Writes the 1.3 form of a 1.2 CONNECT datagram to `out`, naming the client by `as`'s host peer
// id and connect id; the host chooses both 2-bit sessions, and the MTU offered is 4 bytes
// smaller so that every datagram the host sends still fits the client once its header has grown
// back. Returns false, writing nothing useful, when the client's own peer id does not fit in
// 1.3's 12 bits (no 1.2 client of the game has that many peers).
// Requires: is_legacy_connect(in, LEGACY_CONNECT_DATAGRAM).
bool modern_connect_from_legacy(const std::uint8_t* in, const LegacyPeer& as,
                                std::uint8_t (&out)[MODERN_CONNECT_DATAGRAM]);

// Reads a 1.2 header; false when the datagram is shorter than its header.
bool read_legacy_header(const std::uint8_t* data, std::size_t length, LegacyHeader* header);

// Turns a 1.2 datagram into its 1.3 form in place and returns where that form starts, 4 bytes
// in: the peer word is rewritten with the host's 2-bit session `host_session` for the peer.
// Requires: read_legacy_header() accepted `data` as `header`, whose peer id is below 0xFFF.
std::uint8_t* modern_from_legacy_in_place(std::uint8_t* data, const LegacyHeader& header,
                                          std::uint8_t host_session);

// The size of the command at `command`, its payload included, as a 1.3 peer reads it; 0 when
// the command is unknown or does not lie whole within `remaining` bytes.
std::size_t modern_command_size(const std::uint8_t* command, std::size_t remaining);
// The same as a 1.2 peer reads it: its own CONNECT and VERIFY_CONNECT, no unreliable fragment.
std::size_t legacy_command_size(const std::uint8_t* command, std::size_t remaining);

// True when `commands` holds whole commands only, each one that a 1.2 client sends once
// connected: no CONNECT, no VERIFY_CONNECT, no command that 1.2 does not have, nothing cut short.
bool legacy_commands_are_valid(const std::uint8_t* commands, std::size_t length);

// Translates a datagram that the host sent, neither compressed nor checksummed, into the 1.2
// form for client `to`: the header gets its session id and own peer id, VERIFY_CONNECT shrinks to
// its 1.2 layout with the MTU given back, an unreliable fragment is left out, and everything else
// is copied. Returns the length written, 0 when the datagram is malformed or does not fit.
std::size_t legacy_from_modern(const std::uint8_t* in, std::size_t length, const LegacyPeer& to,
                               std::uint8_t* out, std::size_t capacity);

#endif  // NET_LEGACY_LEGACY_WIRE_H_
