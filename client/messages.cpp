/*
 * Builds the byte messages a client sends and reads the server's messages back into a Message.
 * decode takes the code and sender bytes, then read_fields looks the code up in the message table,
 * checks the length against its sent_least and sent_most, and lets read_shape fill the fields that
 * suit the code's shape. `complete` is true only when every one of those checks passed. describe
 * decodes the same way and renders a complete message through describe_fields, falling back to
 * "code" and the raw bytes for an unknown, malformed or undescribed one.
 */
#include "client/messages.h"

#include <cstring>
#include <sstream>

#include "net/message_table.h"
#include "net/protocol.h"
#include "net/records.h"

namespace {

// Starts a message with its code and player byte. Built by push_back into reserved room: GCC 12
// at -O3 warns falsely about vectors that grow from an initializer list.
Bytes start_message(std::uint8_t code, int player, std::size_t length) {
  Bytes bytes;
  bytes.reserve(length);
  bytes.push_back(code);
  bytes.push_back(static_cast<std::uint8_t>(player));
  return bytes;
}

void put_text(Bytes& bytes, const std::string& text) {
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
}

// Reads byte `at` as signed, so 255 comes back as -1; callers index only within lengths the table
// has already allowed.
int signed_byte(const Bytes& message, std::size_t at) {
  return int{static_cast<std::int8_t>(message[at])};
}

// Player data layout: room, status, ready and option at bytes 2 to 5, the name from byte 6; the
// record's player is its sender byte.
void read_record(const Bytes& m, Message& out) {
  out.player = out.sender;
  out.room = signed_byte(m, 2);
  out.status = signed_byte(m, 3);
  out.ready = signed_byte(m, 4);
  out.option = signed_byte(m, 5);
  const char* name = reinterpret_cast<const char*>(m.data() + 6);
  // strnlen stops at the first NUL or after name_size bytes, so a name that fills its field
  // without a NUL still ends there.
  out.text.assign(name, strnlen(name, PlayerData::name_size));
}

// Copies bytes from `from` up to, not including, `to`, NULs and all.
std::string text_between(const Bytes& message, std::size_t from, std::size_t to) {
  return std::string(message.begin() + static_cast<std::ptrdiff_t>(from),
                     message.begin() + static_cast<std::ptrdiff_t>(to));
}

// Reads the fields of a message of this shape. False when its length does not suit them.
bool read_shape(Shape shape, const Bytes& m, Message& out) {
  const std::size_t n = m.size();
  switch (shape) {
    case Shape::kVersion:
    case Shape::kCount:
      // The 32-bit value starts right after the code and sender bytes.
      out.value = get_u32(m.data() + 2);
      return true;
    case Shape::kAbout:
    case Shape::kClear:
    case Shape::kMove:
      out.player = out.sender;
      // Only a move carries a room byte; about and clear name the sender alone.
      if (shape == Shape::kMove) out.room = signed_byte(m, 2);
      return true;
    case Shape::kNumber:
      out.player = signed_byte(m, 2);
      return true;
    case Shape::kRoom:
      out.room = signed_byte(m, 2);
      return true;
    case Shape::kCounts:
      // Each byte after the header is one room's count, room 0 at byte 2.
      for (std::size_t at = 2; at < n; ++at) out.counts.push_back(m[at]);
      return true;
    case Shape::kRecord:
      read_record(m, out);
      return true;
    case Shape::kText:
      out.text = text_between(m, 2, n);
      return true;
    case Shape::kLevel:
      // Level text must end in its NUL, which is left out of the text: bytes code, sender, 'a',
      // 'b', 0 give "ab".
      if (m.back() != 0) return false;
      out.text = text_between(m, 2, n - 1);
      return true;
    case Shape::kOrder:
      // Byte 2 counts the players, one byte each after it: a count of 3 needs exactly 6 bytes.
      if (n != 3u + m[2]) return false;
      for (std::size_t at = 3; at < n; ++at) out.order.push_back(signed_byte(m, at));
      return true;
    case Shape::kReplay:
      out.player = out.sender;
      // Layout: action at byte 2, update at bytes 3 to 6, value at bytes 7 to 10.
      out.action = signed_byte(m, 2);
      out.update = get_u32(m.data() + 3);
      out.value = get_u32(m.data() + 7);
      return true;
    case Shape::kSignal:
      return true;
    case Shape::kNone:
      return false;
  }
  // Reached only for a shape value outside the enum.
  return false;
}

// Reads the fields of a message whose length suits its code; false when it does not.
bool read_fields(const Bytes& m, Message& out) {
  const MessageKind* kind = message_kind(m[0]);
  // An unknown code or a length outside the table's range is rejected before read_shape reads any
  // fixed offset.
  if (kind == nullptr || m.size() < kind->sent_least || m.size() > kind->sent_most) return false;
  return read_shape(kind->shape, m, out);
}

}  // namespace

Bytes welcome_data(std::uint32_t protocol_version, std::uint32_t version,
                   std::uint32_t minimum_version) {
  // Code, player 0, then the three versions as 32-bit values.
  Bytes bytes = start_message(SKELNET_WELCOME_DATA, 0, WelcomeData::message_length);
  put_u32(bytes, protocol_version);
  put_u32(bytes, version);
  put_u32(bytes, minimum_version);
  return bytes;
}

Bytes player_data(int number, int room, int ready, const std::string& name, int status,
                  int option) {
  Bytes bytes = start_message(SKELNET_PLAYER_DATA, number, PlayerData::message_length);
  // Written as room, status, ready, option, unlike the parameter order, to match the bytes
  // read_record reads.
  for (int field : {room, status, ready, option}) bytes.push_back(static_cast<std::uint8_t>(field));
  put_text(bytes, name.substr(0, PlayerData::name_size - 1));
  // The name is cut to name_size - 1 bytes, then zeros pad the message to its fixed length.
  bytes.resize(PlayerData::message_length, 0);
  return bytes;
}

Bytes room_change(int number, int room) {
  Bytes bytes = start_message(SKELNET_ROOM_CHANGE, number, 3);
  bytes.push_back(static_cast<std::uint8_t>(room));
  return bytes;
}

Bytes room_create(int number) { return start_message(SKELNET_ROOM_CREATE, number, 2); }

Bytes chat(int number, const std::string& text) {
  Bytes bytes = start_message(SKELNET_CHAT_MESSAGE, number, 2 + text.size());
  put_text(bytes, text);
  return bytes;
}

Bytes level_file(int number, const std::string& text) {
  // Room for code, number, the text and its closing NUL.
  Bytes bytes = start_message(SKELNET_LEVEL_FILE, number, 3 + text.size());
  put_text(bytes, text);
  bytes.push_back(0);
  return bytes;
}

Bytes game_end(int number) { return start_message(SKELNET_GAME_END, number, 2); }

Bytes replay_data(int player, int action, std::uint32_t update, std::uint32_t value) {
  Bytes bytes = start_message(SKELNET_REPLAY_DATA, player, ReplayData::message_length);
  bytes.push_back(static_cast<std::uint8_t>(action));
  put_u32(bytes, update);
  put_u32(bytes, value);
  return bytes;
}

Bytes u32_message(std::uint8_t code, std::uint32_t value) {
  // The server's own number stands as the sender byte.
  Bytes bytes = start_message(code, NETWORK_SERVER_NUMBER, 6);
  put_u32(bytes, value);
  return bytes;
}

Bytes server_welcome() { return u32_message(SKELNET_WELCOME_DATA, kClientVersion); }

Message decode(const Bytes& message) {
  Message out;
  // An empty message keeps code 0 and is never complete.
  if (message.empty()) return out;
  out.code = message[0];
  if (message.size() >= 2) out.sender = signed_byte(message, 1);
  // A one-byte message keeps sender -1; the length test short-circuits so read_fields never sees
  // it.
  out.complete = message.size() >= 2 && read_fields(message, out);
  return out;
}

namespace {

const char* version_word(std::uint8_t code) {
  if (code == SKELNET_YOU_TOO_OLD) return "too old, minimum ";
  if (code == SKELNET_YOU_TOO_NEW) return "too new, minimum ";
  return "welcome ";
}

// The readable form of a complete message; empty for a code without one.
std::string describe_fields(const Message& m, Shape shape, std::size_t length) {
  std::ostringstream text;
  switch (shape) {
    case Shape::kVersion:
      text << version_word(m.code) << m.value;
      break;
    case Shape::kCount:
      text << "updates " << m.value;
      break;
    case Shape::kAbout:
      text << (m.code == SKELNET_SOMEONE_OLD ? "someone old " : "someone new ") << m.player;
      break;
    case Shape::kSignal:
      text << "recheck";
      break;
    case Shape::kNumber:
      text << "assign " << m.player;
      break;
    case Shape::kRoom:
      // Room change and room data are described only when the server sent them; from a player they
      // fall back to raw bytes.
      if (m.sender != NETWORK_SERVER_NUMBER) return {};
      text << "room change " << m.room;
      break;
    case Shape::kCounts:
      if (m.sender != NETWORK_SERVER_NUMBER) return {};
      text << "room data";
      // Empty rooms are skipped: counts {1, 0, 2} give "room data 0:1 2:2".
      for (std::size_t room = 0; room < m.counts.size(); ++room)
        if (m.counts[room] != 0) text << " " << room << ":" << m.counts[room];
      break;
    case Shape::kRecord:
      text << (m.code == SKELNET_PLAYER_DATA ? "player data " : "player before ") << m.player
           << " room " << m.room << " ready " << m.ready;
      break;
    case Shape::kMove:
      text << "out to " << m.player << " " << m.room;
      break;
    case Shape::kClear:
      // A clear of exactly 3 bytes is shown as a kick.
      text << "clear " << m.player << (length == 3 ? " (kick)" : "");
      break;
    case Shape::kText:
      // The text shape serves both chat and game end.
      if (m.code == SKELNET_CHAT_MESSAGE)
        text << "chat " << m.sender << " '" << m.text << "'";
      else
        text << "game end from " << m.sender;
      break;
    case Shape::kLevel:
      text << "level '" << m.text << "' from " << m.sender;
      break;
    case Shape::kOrder:
      text << "game start";
      for (int player : m.order) text << " " << player;
      break;
    case Shape::kReplay:
      text << "replay " << m.player << " action " << m.action << " update " << m.update << " value "
           << m.value;
      break;
    case Shape::kNone:
      break;
  }
  return text.str();
}

}  // namespace

std::string describe(const Bytes& message) {
  if (message.empty()) return "empty";
  const Message fields = decode(message);
  if (fields.complete) {
    // message_kind cannot be null here, since a complete message passed read_fields' lookup.
    std::string text = describe_fields(fields, message_kind(fields.code)->shape, message.size());
    if (!text.empty()) return text;
  }
  std::ostringstream text;
  // Fallback: bytes {9, 1} give "code 9 1".
  text << "code";
  for (std::uint8_t b : message) text << " " << int{b};
  return text.str();
}

std::vector<std::string> describe(const std::vector<Bytes>& messages) {
  std::vector<std::string> texts;
  for (const Bytes& message : messages) texts.push_back(describe(message));
  return texts;
}
