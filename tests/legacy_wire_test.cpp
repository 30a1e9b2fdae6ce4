/*
 * Checks the byte translation between the datagrams of ENet 1.2 clients and the 1.3 datagrams the
 * host speaks, driving the functions of legacy_wire.h with byte strings built here. A 1.2 CONNECT
 * is recognised only when whole and becomes a 1.3 CONNECT carrying the ids of kPeer and an MTU
 * four bytes smaller. Incoming 1.2 headers and command lists are checked at every length. Host
 * datagrams go through translate(), which prefixes the session, rewrites the peer word, reshapes
 * VERIFY_CONNECT and drops what 1.2 cannot read; an empty result means nothing is sent.
 */
#include "net/legacy/legacy_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/bytes.h"

namespace {

// Takes `a` by value, so joining commands into a datagram leaves the left operand of the caller
// untouched.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Written both at the head of the 1.2 CONNECT and as its last word; is_legacy_connect refuses the
// datagram when the two differ.
constexpr std::uint32_t kSession = 0xDEADBEEF;
// The client's own peer id is 3; the host knows it as peer 9 of attempt 0xC0FFEE.
const LegacyPeer kPeer{kSession, 3, 9, 0xC0FFEE};

// A 1.2 CONNECT datagram as a 1.2 client sends it.
Bytes legacy_connect(std::uint16_t client_peer = 3, std::uint16_t mtu = 1400) {
  // Layout: session word, peer word 0xFFFF with its top bit flagging a sent time, the sent time,
  // the CONNECT header (0x82 with the acknowledge bit, channel 0xFF, sequence 1), then 16-bit peer
  // id and MTU and eight words, 48 bytes in all.
  Bytes bytes;
  put_u32(bytes, kSession);
  put_u16(bytes, 0xFFFF);
  put_u16(bytes, 0x1234);  // Sent time.
  bytes.insert(bytes.end(), {0x82, 0xFF, 0x00, 0x01});
  put_u16(bytes, client_peer);
  put_u16(bytes, mtu);
  for (std::uint32_t value : {32768u, 2u, 11u, 22u, 5000u, 2u, 3u, kSession}) {
    put_u32(bytes, value);
  }
  return bytes;
}

// Commands both dialects share, and 1.3's unreliable fragment.
const Bytes kAcknowledge = {0x01, 0xFF, 0x00, 0x07, 0x00, 0x07, 0x12, 0x34};
const Bytes kPing = {0x85, 0xFF, 0x00, 0x02};
const Bytes kReliable = {0x86, 0x00, 0x00, 0x01, 0x00, 0x03, 'a', 'b', 'c'};
const Bytes kUnreliable = {0x07, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 'x', 'y'};
const Bytes kUnsequenced = {0x49, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'z'};
const Bytes kDisconnect = {0x84, 0xFF, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
const Bytes kBandwidth = {0x8A, 0xFF, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kThrottle = {0x8B, 0xFF, 0x00, 0x05, 0, 0, 0x13, 0x88, 0, 0, 0, 2, 0, 0, 0, 2};
const Bytes kFragment = {0x88, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x02, 0, 0, 0, 2,   0,
                         0,    0,    1,    0,    0,    0,    4,    0,    0, 0, 2, 'q', 'r'};
// Command 12 exists only in 1.3, so the validator refuses it from a client and translation leaves
// it out of host datagrams.
const Bytes kUnreliableFragment = {0x0C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1,  0,
                                   0,    0,    0,    0,    0,    0,    1,    0,    0, 0, 0, 'u'};

// Builds a 44-byte 1.3 VERIFY_CONNECT with one-byte session ids, a 32-bit MTU and the connect id
// last; a 1.2 client may not send it, and the host's copy must be reshaped.
Bytes modern_verify_connect(std::uint32_t mtu, std::uint32_t connect_id) {
  Bytes bytes{0x83, 0xFF, 0x00, 0x01};
  put_u16(bytes, 5);  // The host's peer index for the client.
  bytes.insert(bytes.end(), {1, 2});
  put_u32(bytes, mtu);
  for (std::uint32_t value : {32768u, 2u, 0u, 0u, 5000u, 2u, 2u}) put_u32(bytes, value);
  put_u32(bytes, connect_id);
  return bytes;
}

// The buffer starts at `capacity` and is cut to the length legacy_from_modern returns, so a return
// of 0 leaves an empty vector, which the tests read as not sent.
Bytes translate(const Bytes& modern, std::size_t capacity = 4200) {
  Bytes out(capacity);
  out.resize(legacy_from_modern(modern.data(), modern.size(), kPeer, out.data(), capacity));
  return out;
}

TEST(LegacyWireTest, ConnectBecomesModernConnectOfTheStandIn) {
  const Bytes legacy = legacy_connect();
  ASSERT_TRUE(is_legacy_connect(legacy.data(), legacy.size()));
  EXPECT_EQ(legacy_connect_peer(legacy.data()), 3);
  std::uint8_t out[MODERN_CONNECT_DATAGRAM];
  ASSERT_TRUE(modern_connect_from_legacy(legacy.data(), kPeer, out));

  // The session word is gone, the peer word becomes 0x8FFF with the sent time kept, peer id 9 of
  // kPeer follows, then two 0xFF session bytes and a 32-bit MTU of 1400 - 4 = 1396; the session
  // word at the end is replaced by connect id 0xC0FFEE and a zero word is appended.
  Bytes expected{0x8F, 0xFF, 0x12, 0x34, 0x82, 0xFF, 0x00, 0x01, 0x00, 0x09, 0xFF, 0xFF};
  put_u32(expected, 1396);
  for (std::uint32_t value : {32768u, 2u, 11u, 22u, 5000u, 2u, 3u, 0xC0FFEEu, 0u}) {
    put_u32(expected, value);
  }
  EXPECT_EQ(Bytes(out, out + sizeof out), expected);
}

TEST(LegacyWireTest, ConnectOffersHostAnMtuThatLeavesRoomForTheSession) {
  struct Case {
    std::uint16_t client;
    std::uint32_t offered;
  };
  // ENet raises anything under 576 itself; nothing above 4092 may be offered, as the host would
  // then send datagrams that a 1.2 client cuts short.
  const Case cases[] = {{1400, 1396}, {576, 572}, {100, 572}, {4096, 4092}, {65535, 4092}};
  // Worked: 100 is first raised to 576 and then lowered to 572; 65535 is capped at 4092, which a
  // 1.2 client receives as 4096 once the four session bytes are added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    std::uint8_t out[MODERN_CONNECT_DATAGRAM];
    ASSERT_TRUE(modern_connect_from_legacy(legacy_connect(3, c.client).data(), kPeer, out));
    // The offered MTU is the big-endian word at bytes 12 to 15, after the peer word, sent time,
    // command header, peer id and the two session bytes.
    EXPECT_EQ(std::uint32_t{out[12]} << 24 | out[13] << 16 | out[14] << 8 | out[15], c.offered);
  }
}

// 0xFFE is the largest id passed on; 0xFFF and anything above are refused.
TEST(LegacyWireTest, ConnectWithPeerIdBeyondModernRangeIsRefused) {
  std::uint8_t out[MODERN_CONNECT_DATAGRAM];
  EXPECT_TRUE(modern_connect_from_legacy(legacy_connect(0xFFE).data(), kPeer, out));
  EXPECT_FALSE(modern_connect_from_legacy(legacy_connect(0xFFF).data(), kPeer, out));
  EXPECT_FALSE(modern_connect_from_legacy(legacy_connect(0x7FFE).data(), kPeer, out));
}

// Every length from 0 to 47 and one byte too many are refused, so only exactly 48 bytes pass.
TEST(LegacyWireTest, OnlyWholeLegacyConnectsAreRecognised) {
  const Bytes connect = legacy_connect();
  for (std::size_t length = 0; length < connect.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(is_legacy_connect(connect.data(), length));
  }
  struct Case {
    std::string name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"no sent time", 4, 0x7F},    {"a peer id", 5, 0x00},        {"no acknowledge flag", 8, 0x02},
      {"another command", 8, 0x83}, {"sessions differ", 47, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = connect;
    bytes[c.at] = c.value;
    EXPECT_FALSE(is_legacy_connect(bytes.data(), bytes.size()));
  }
  Bytes longer = connect + Bytes{0};
  EXPECT_FALSE(is_legacy_connect(longer.data(), longer.size()));

  // A 1.3 client's CONNECT: peer word 0x8FFF, sent time, then the command.
  Bytes modern{0x8F, 0xFF, 0x12, 0x34, 0x82, 0xFF, 0x00, 0x01};
  modern.resize(52, 0xFF);
  // Bytes 4 and 5 of this datagram are 0x82 0xFF rather than a 0xFFFF peer word, so it is refused
  // at its own length and at the 1.2 length alike.
  for (std::size_t length : {48u, 52u}) {
    EXPECT_FALSE(is_legacy_connect(modern.data(), length));
  }
}

// 0x8005 sets the sent-time bit with peer 5: eight bytes are needed with it, six without.
TEST(LegacyWireTest, HeaderOfEveryLengthIsReadOrRefused) {
  Bytes datagram;
  put_u32(datagram, kSession);
  put_u16(datagram, 0x8005);
  put_u16(datagram, 0x1234);
  LegacyHeader header;
  for (std::size_t length = 0; length < 8; ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(read_legacy_header(datagram.data(), length, &header));
  }
  ASSERT_TRUE(read_legacy_header(datagram.data(), 8, &header));
  EXPECT_EQ(header.session, kSession);
  EXPECT_EQ(header.peer, 5);
  EXPECT_TRUE(header.sent_time);
  EXPECT_EQ(header.size, 8u);

  datagram[4] = 0x00;  // No sent time: 6 bytes are enough.
  ASSERT_TRUE(read_legacy_header(datagram.data(), 6, &header));
  EXPECT_FALSE(header.sent_time);
  EXPECT_EQ(header.size, 6u);
}

TEST(LegacyWireTest, CommandsOfAConnectedClientAreCheckedWhole) {
  struct Case {
    std::string name;
    Bytes commands;
    bool valid;
  };
  const Bytes connect = legacy_connect();
  Bytes long_payload = kReliable;
  long_payload[5] = 4;  // Says 4 bytes, carries 3.
  // A connected client may send neither CONNECT nor VERIFY_CONNECT, and command numbers 0 and 13
  // and up are refused like the 1.3-only command 12.
  const Case cases[] = {
      {"nothing", {}, true},
      {"every shared command",
       kAcknowledge + kPing + kReliable + kUnreliable + kUnsequenced + kFragment + kBandwidth +
           kThrottle + kDisconnect,
       true},
      {"connect", Bytes(connect.begin() + 8, connect.end()), false},
      {"verify connect", modern_verify_connect(1400, kSession), false},
      {"unreliable fragment", kUnreliableFragment, false},
      {"command 0", {0x00, 0x00, 0x00, 0x00}, false},
      {"command 13", {0x0D, 0x00, 0x00, 0x00}, false},
      {"payload cut short", long_payload, false},
      {"command header cut short", kPing + Bytes{0x85, 0xFF, 0x00}, false},
      {"fixed part cut short", Bytes(kAcknowledge.begin(), kAcknowledge.end() - 1), false},
      {"send length missing", Bytes(kReliable.begin(), kReliable.begin() + 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(legacy_commands_are_valid(c.commands.data(), c.commands.size()), c.valid);
  }
}

TEST(LegacyWireTest, SharedCommandsPassByteForByteBothWays) {
  const Bytes commands = kAcknowledge + kPing + kReliable + kUnreliable + kUnsequenced + kFragment +
                         kBandwidth + kThrottle + kDisconnect;
  // To peer 9, session 2 in bits 12-13, sent time; the client reads its own peer id.
  const Bytes modern = Bytes{0xA0, 0x09, 0x43, 0x21} + commands;
  Bytes legacy = translate(modern);
  Bytes expected;
  put_u32(expected, kSession);
  // 0xA009 becomes 0x8003: the sent-time bit stays, the session bits go and peer 9 is replaced by
  // the client's own id 3 of kPeer.
  expected = expected + Bytes{0x80, 0x03, 0x43, 0x21} + commands;
  EXPECT_EQ(legacy, expected);

  // Back the other way, with the host's peer id 5 for the client in the header.
  legacy[5] = 0x05;
  LegacyHeader header;
  ASSERT_TRUE(read_legacy_header(legacy.data(), legacy.size(), &header));
  // The 1.3 header is written over the tail of the 1.2 one, so the returned start lies four bytes
  // in, past the session word; session 2 goes back into bits 12-13, giving 0xA005.
  std::uint8_t* start = modern_from_legacy_in_place(legacy.data(), header, 2);
  const Bytes back = Bytes{0xA0, 0x05, 0x43, 0x21} + commands;
  EXPECT_EQ(Bytes(start, legacy.data() + legacy.size()), back);
}

TEST(LegacyWireTest, HeaderWithoutSentTimeKeepsItsShortForm) {
  const Bytes modern = Bytes{0x10, 0x09} + kAcknowledge;  // Session 1, peer 9.
  Bytes expected;
  put_u32(expected, kSession);
  // Without the flag the 1.2 header is only the session word and 0x0003, six bytes.
  EXPECT_EQ(translate(modern), (expected + Bytes{0x00, 0x03} + kAcknowledge));
}

TEST(LegacyWireTest, VerifyConnectShrinksAndGivesTheMtuBack) {
  const Bytes modern =
      Bytes{0x80, 0x09, 0x00, 0x10} + modern_verify_connect(1396, kPeer.connect_id) + kPing;
  Bytes expected;
  put_u32(expected, kSession);
  // The 1.2 VERIFY_CONNECT keeps the peer index, drops both session bytes and the connect id and
  // narrows the MTU to 16 bits with the four bytes added back, 1396 becoming 1400.
  expected = expected + Bytes{0x80, 0x03, 0x00, 0x10, 0x83, 0xFF, 0x00, 0x01, 0x00, 0x05};
  put_u16(expected, 1400);
  for (std::uint32_t value : {32768u, 2u, 0u, 0u, 5000u, 2u, 2u}) put_u32(expected, value);
  EXPECT_EQ(translate(modern), expected + kPing);
}

TEST(LegacyWireTest, VerifyConnectOfAnotherAttemptIsNotSent) {
  const Bytes modern =
      Bytes{0x80, 0x09, 0x00, 0x10} + modern_verify_connect(1396, kPeer.connect_id + 1);
  // A connect id other than kPeer's drops the whole datagram, the ping after it too.
  EXPECT_TRUE(translate(modern).empty());
}

TEST(LegacyWireTest, UnreliableFragmentIsLeftOutAndTheRestKept) {
  const Bytes modern = Bytes{0x80, 0x03, 0x00, 0x10} + kReliable + kUnreliableFragment + kPing;
  Bytes expected;
  put_u32(expected, kSession);
  // Only the fragment is removed; the header and the commands around it are kept in order.
  EXPECT_EQ(translate(modern), (expected + Bytes{0x80, 0x03, 0x00, 0x10} + kReliable + kPing));
}

TEST(LegacyWireTest, MalformedHostDatagramsAreNotSent) {
  struct Case {
    std::string name;
    Bytes modern;
    std::size_t capacity;
  };
  const Bytes header{0x80, 0x03, 0x00, 0x10};
  // Capacity is checked for the whole result: header and one ping need 12 bytes, so 7 is too
  // little, and two pings need 16, so 15 refuses the datagram rather than sending part of it.
  const Case cases[] = {
      {"empty", {}, 4200},
      {"half a peer word", {0x80}, 4200},
      {"sent time cut short", {0x80, 0x03, 0x00}, 4200},
      {"compressed", {0xC0, 0x03, 0x00, 0x10, 0x00}, 4200},
      {"command cut short", header + Bytes(kReliable.begin(), kReliable.end() - 1), 4200},
      {"verify connect cut short", header + Bytes(43, 0x83), 4200},
      {"unreliable fragment cut short",
       header + Bytes(kUnreliableFragment.begin(), kUnreliableFragment.end() - 1), 4200},
      {"connect", header + Bytes(48, 0x82), 4200},
      {"no room for the header", header + kPing, 7},
      {"no room for a command", header + kPing + kPing, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(translate(c.modern, c.capacity).empty());
  }
}

}  // namespace
