/*
 * Renders one server message as a line. watch_line() decodes the bytes and names the code through
 * the message table. It adds the sender and, by the kind's shape, what the body carries, then the
 * size. Every text a client wrote passes through printable() first.
 */
#include "probe/watch_line.h"

#include <sstream>

#include "client/messages.h"
#include "net/message_table.h"
#include "net/protocol.h"

namespace {

// With no newline, find() gives npos and the whole text is kept.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string who(int number) {
  // The server's own number is shown as "server", every other as a player number.
  return number == NETWORK_SERVER_NUMBER ? "server" : "player " + std::to_string(number);
}

void describe_room_data(const Message& message, std::ostream& line) {
  bool any = false;
  for (std::size_t room = 0; room < message.counts.size(); ++room) {
    if (message.counts[room] == 0) continue;
    // ": " opens the list and ", " separates its entries; empty rooms are skipped, so counts {2,
    // 0, 1} print ": lobby 2, room 2 1".
    line << (any ? ", " : ": ")
         << (room == 0 ? std::string("lobby") : "room " + std::to_string(room)) << ' '
         << message.counts[room];
    any = true;
  }
  if (!any) line << ": nobody";
}

void describe_player(const Message& message, std::ostream& line) {
  line << ": room " << message.room << ", ready " << message.ready << ", status " << message.status
       << ", option " << message.option << ", name \"" << printable(message.text) << '"';
}

// What the message carries, after its code and sender.
void describe_body(const Message& message, Shape shape, std::ostream& line) {
  switch (shape) {
    case Shape::kVersion:
      line << ": minimum version " << message.value;
      break;
    case Shape::kCount:
      line << ": update " << message.value;
      break;
    case Shape::kNumber:
      line << ": number " << message.player;
      break;
    case Shape::kCounts:
      describe_room_data(message, line);
      break;
    case Shape::kRoom:
      line << ": room " << message.room;
      break;
    case Shape::kRecord:
      describe_player(message, line);
      break;
    case Shape::kMove:
      line << ": to room " << message.room;
      break;
    case Shape::kText:
      // A game end's body is the clients' own affair.
      if (message.code == SKELNET_CHAT_MESSAGE) line << ": \"" << printable(message.text) << '"';
      break;
    case Shape::kLevel:
      // A level is shown only by its size and first line.
      line << ": level of " << message.text.size() << " bytes, first line \""
           << printable(first_line(message.text)) << '"';
      break;
    case Shape::kOrder:
      line << ": order";
      for (int player : message.order) line << ' ' << player;
      break;
    case Shape::kReplay:
      line << ": action " << message.action << ", update " << message.update << ", value "
           << message.value;
      break;
    case Shape::kAbout:
    case Shape::kSignal:
    case Shape::kClear:
    case Shape::kNone:
      break;
  }
}

}  // namespace

std::string printable(const std::string& text) {
  std::string shown;
  // The cast keeps bytes from 0x80 up, such as UTF-8, unchanged; only 0x00 to 0x1F and 0x7F become
  // '?'.
  for (const char c : text) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return shown;
}

std::string code_name(std::uint8_t code) {
  const MessageKind* kind = message_kind(code);
  // A code unknown to message_kind() falls back to its number.
  return kind != nullptr ? kind->name : "code " + std::to_string(code);
}

std::string watch_line(const Bytes& bytes) {
  std::ostringstream line;
  if (bytes.empty()) return "empty message (0 bytes)";
  const Message message = decode(bytes);
  line << code_name(message.code);
  // A one-byte message has no sender to show.
  if (bytes.size() >= 2) line << ' ' << who(message.sender);
  // A code the protocol does not have is shown by its number alone.
  const MessageKind* kind = message_kind(message.code);
  if (message.complete) {
    describe_body(message, kind->shape, line);
  } else if (kind != nullptr) {
    line << ": malformed";
  }
  // The singular is used for a single byte: "(1 byte)", but "(3 bytes)".
  line << " (" << bytes.size() << (bytes.size() == 1 ? " byte)" : " bytes)");
  return line.str();
}
