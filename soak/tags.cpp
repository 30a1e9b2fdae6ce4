/*
 * Builds the soak's outgoing messages and reads their tags back from what clients receive. Text
 * relays begin with a tag text that read_tag scans with the same layout. Replays pack actor and
 * room into the replay's value, and player records carry the tag in their name. garbage picks one
 * of four kinds of malformed or misaddressed message, each with equal chance.
 */
#include "soak/tags.h"

#include <cstdio>

#include "client/messages.h"
#include "net/protocol.h"

namespace {

// This is the layout read_tag scans. Actor 3 in room 0 with sequence 12 gives "a3 r0 q12 ", ten
// characters; the trailing space ends the number.
std::string tag_text(const Tag& tag) {
  return "a" + std::to_string(tag.actor) + " r" + std::to_string(tag.room) + " q" +
         std::to_string(tag.seq) + " ";
}

// Uniform over 0 to n-1, so n must be at least 1.
int below(std::mt19937& random, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(random);
}

Bytes random_bytes(std::mt19937& random, std::size_t length) {
  Bytes bytes(length);
  // Each byte is the low eight bits of one draw.
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// A code the server never acts on: undefined, or one that only the server sends.
std::uint8_t inert_code(std::mt19937& random) {
  static const std::uint8_t kCodes[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 14,  19,
                                        21, 22, 23, 24, 29, 32, 39, 40, 43, 44, 99, 200, 255};
  return kCodes[below(random, static_cast<int>(std::size(kCodes)))];
}

// A handled code in a message shorter than the code needs.
Bytes too_short(std::mt19937& random) {
  static const std::pair<std::uint8_t, int> kLeast[] = {{SKELNET_ROOM_CHANGE, 3},
                                                        {SKELNET_ROOM_CREATE, 2},
                                                        {SKELNET_PLAYER_DATA, 39},
                                                        {SKELNET_REPLAY_DATA, 11},
                                                        {SKELNET_LEVEL_FILE, 3}};
  const auto& [code, least] = kLeast[below(random, static_cast<int>(std::size(kLeast)))];
  // The length is 1 plus below(least-1), so 1 to least-1 bytes, always too short. A player record
  // gets 1 to 38 bytes, and a creation gets only its code byte, since below(1) is 0.
  Bytes bytes = random_bytes(random, static_cast<std::size_t>(1 + below(random, least - 1)));
  bytes[0] = code;
  return bytes;
}

Bytes level_without_nul(std::mt19937& random, int number) {
  // From 3 to 62 bytes: the code, the number, then at least one text byte.
  Bytes bytes = random_bytes(random, static_cast<std::size_t>(3 + below(random, 60)));
  bytes[0] = SKELNET_LEVEL_FILE;
  bytes[1] = static_cast<std::uint8_t>(number);
  // Setting the low bit makes every text byte nonzero, so no NUL ever ends the text.
  for (std::size_t i = 2; i < bytes.size(); ++i) bytes[i] |= 1;
  return bytes;
}

// A move, creation or record on behalf of somebody else, or a move into no room.
Bytes misaddressed(std::mt19937& random, int own_number) {
  int other = below(random, 256);
  // Bumping by one, with 255 wrapping to 0, keeps the number someone else's.
  if (other == own_number) other = (other + 1) % 256;
  switch (below(random, 4)) {
    case 0:
      return {SKELNET_ROOM_CHANGE, static_cast<std::uint8_t>(other),
              static_cast<std::uint8_t>(below(random, 256))};
    case 1:
      return {SKELNET_ROOM_CREATE, static_cast<std::uint8_t>(other)};
    case 2: {
      Bytes record = random_bytes(random, 39);
      record[0] = SKELNET_PLAYER_DATA;
      record[1] = static_cast<std::uint8_t>(other);
      return record;
    }
    default:
      // The own number, but a room from 127 to 254.
      return {SKELNET_ROOM_CHANGE, static_cast<std::uint8_t>(own_number),
              static_cast<std::uint8_t>(127 + below(random, 128))};
  }
}

}  // namespace

Bytes tagged_text(std::uint8_t code, int number, const Tag& tag, std::size_t length) {
  std::string text = tag_text(tag);
  while (text.size() < length) text.push_back(static_cast<char>('a' + text.size() % 26));
  if (code == SKELNET_LEVEL_FILE) return level_file(number, text);
  // A game end carries its text as a chat line does.
  Bytes bytes = chat(number, text);
  // Only the code byte differs from the chat message built above.
  bytes[0] = code;
  return bytes;
}

Bytes tagged_replay(int number, const Tag& tag) {
  // Actor 5 in room 2 packs to 5 << 8 | 2 = 1282, which read_tag splits back. The room must fit in
  // eight bits or it runs into the actor.
  return replay_data(
      number, 7, tag.seq,
      static_cast<std::uint32_t>(tag.actor) << 8 | static_cast<std::uint32_t>(tag.room));
}

Bytes tagged_player_data(int number, int room, int ready, int actor, std::uint32_t seq) {
  return player_data(number, room, ready, "a" + std::to_string(actor) + "q" + std::to_string(seq));
}

std::optional<Tag> read_tag(const Bytes& message) {
  if (message.empty()) return std::nullopt;
  Tag tag;
  if (message[0] == SKELNET_REPLAY_DATA) {
    const Message replay = decode(message);
    // A replay cut short carries no tag.
    if (!replay.complete) return std::nullopt;
    tag.seq = replay.update;
    tag.actor = static_cast<int>(replay.value >> 8);
    tag.room = static_cast<int>(replay.value & 0xFF);
    return tag;
  }
  // Skips the code and number bytes; the min keeps a one-byte message from starting past its end.
  // sscanf must fill all three fields, so text without a leading tag yields none.
  const std::string text(message.begin() + std::min<std::size_t>(2, message.size()), message.end());
  if (std::sscanf(text.c_str(), "a%d r%d q%u ", &tag.actor, &tag.room, &tag.seq) != 3)
    return std::nullopt;
  return tag;
}

std::string record_name(const Bytes& record) {
  const Message decoded = decode(record);
  // Empty when decode finds the record incomplete.
  return decoded.complete ? decoded.text : std::string();
}

Bytes garbage(int own_number, std::mt19937& random) {
  switch (below(random, 4)) {
    case 0: {
      Bytes bytes = random_bytes(random, static_cast<std::size_t>(1 + below(random, 40)));
      // Only the first byte is forced; the rest stay random.
      bytes[0] = inert_code(random);
      return bytes;
    }
    case 1:
      return too_short(random);
    case 2:
      return level_without_nul(random, own_number);
    default:
      return misaddressed(random, own_number);
  }
}
