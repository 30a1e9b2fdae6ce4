// The soak's messages: every relay it sends carries a tag naming its sender (the soak's own
// client index, stable across reconnections), the room the sender stands in and a per-sender
// sequence number, so that a receiver can tell whether a relay was meant for its room and whether
// it came twice or out of order.

#ifndef SOAK_TAGS_H_
#define SOAK_TAGS_H_

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "client/bytes.h"

struct Tag {
  int actor = -1;
  int room = -1;
  std::uint32_t seq = 0;
};

// Chat, game end and level file: the tag is the start of the text. A level text is padded with
// filler up to `length` characters and ended by its NUL.
Bytes tagged_text(std::uint8_t code, int number, const Tag& tag, std::size_t length);
// A replay action: the sequence in `update`, actor and room in `value`.
Bytes tagged_replay(int number, const Tag& tag);
// A player record whose name is "a<actor>q<seq>"; only the name tag is needed to tell records
// apart, so no room is put into it.
Bytes tagged_player_data(int number, int room, int ready, int actor, std::uint32_t seq);

// The tag of a relayed chat, level file, game end or replay; none when the bytes hold none.
std::optional<Tag> read_tag(const Bytes& message);
// The name of a 39-byte player record, up to its NUL.
std::string record_name(const Bytes& record);

// Random bytes that must change nothing at the server: unknown or server-only codes, messages
// too short for their code, a level text without its NUL, requests naming another player, and
// moves into rooms that do not exist. Never a welcome: it could raise the minimum version.
Bytes garbage(int own_number, std::mt19937& random);

#endif  // SOAK_TAGS_H_
