#include "probe/watch_line.h"

#include <sstream>

#include "client/messages.h"
#include "net/protocol.h"

namespace {

constexpr int kServer = 127;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string who(int number) {
  return number == kServer ? "server" : "player " + std::to_string(number);
}

void describe_room_data(const Message& message, std::ostream& line) {
  bool any = false;
  for (std::size_t room = 0; room < message.counts.size(); ++room) {
    if (message.counts[room] == 0) continue;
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
void describe_body(const Message& message, std::ostream& line) {
  switch (message.code) {
    case SKELNET_WELCOME_DATA:
    case SKELNET_YOU_TOO_OLD:
    case SKELNET_YOU_TOO_NEW:
      line << ": minimum version " << message.value;
      break;
    case SKELNET_ASSIGN_NUMBER:
      line << ": number " << message.player;
      break;
    case SKELNET_ROOM_DATA:
      describe_room_data(message, line);
      break;
    case SKELNET_ROOM_CHANGE:
      line << ": room " << message.room;
      break;
    case SKELNET_PLAYER_DATA:
    case SKELNET_PLAYER_BEFORE:
      describe_player(message, line);
      break;
    case SKELNET_PLAYER_OUT_TO:
      line << ": to room " << message.room;
      break;
    case SKELNET_CHAT_MESSAGE:
      line << ": \"" << printable(message.text) << '"';
      break;
    case SKELNET_LEVEL_FILE:
      line << ": level of " << message.text.size() << " bytes, first line \""
           << printable(first_line(message.text)) << '"';
      break;
    case SKELNET_GAME_START:
      line << ": order";
      for (int player : message.order) line << ' ' << player;
      break;
    case SKELNET_REPLAY_DATA:
      line << ": action " << message.action << ", update " << message.update << ", value "
           << message.value;
      break;
    case SKELNET_UPDATES:
      line << ": update " << message.value;
      break;
  }
}

}  // namespace

std::string printable(const std::string& text) {
  std::string shown;
  for (const char c : text) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return shown;
}

std::string code_name(std::uint8_t code) {
  switch (code) {
    case SKELNET_NOTHING:
      return "NOTHING";
    case SKELNET_DISCON_SILENT:
      return "DISCON_SILENT";
    case SKELNET_WELCOME_DATA:
      return "WELCOME_DATA";
    case SKELNET_YOU_TOO_OLD:
      return "YOU_TOO_OLD";
    case SKELNET_YOU_TOO_NEW:
      return "YOU_TOO_NEW";
    case SKELNET_SOMEONE_OLD:
      return "SOMEONE_OLD";
    case SKELNET_SOMEONE_NEW:
      return "SOMEONE_NEW";
    case SKELNET_RECHECK:
      return "RECHECK";
    case SKELNET_ASSIGN_NUMBER:
      return "ASSIGN_NUMBER";
    case SKELNET_ROOM_DATA:
      return "ROOM_DATA";
    case SKELNET_ROOM_CHANGE:
      return "ROOM_CHANGE";
    case SKELNET_ROOM_CREATE:
      return "ROOM_CREATE";
    case SKELNET_PLAYER_DATA:
      return "PLAYER_DATA";
    case SKELNET_PLAYER_BEFORE:
      return "PLAYER_BEFORE";
    case SKELNET_PLAYER_OUT_TO:
      return "PLAYER_OUT_TO";
    case SKELNET_PLAYER_CLEAR:
      return "PLAYER_CLEAR";
    case SKELNET_CHAT_MESSAGE:
      return "CHAT_MESSAGE";
    case SKELNET_LEVEL_FILE:
      return "LEVEL_FILE";
    case SKELNET_GAME_START:
      return "GAME_START";
    case SKELNET_GAME_END:
      return "GAME_END";
    case SKELNET_REPLAY_DATA:
      return "REPLAY_DATA";
    case SKELNET_UPDATES:
      return "UPDATES";
  }
  return "code " + std::to_string(code);
}

std::string watch_line(const Bytes& bytes) {
  std::ostringstream line;
  if (bytes.empty()) return "empty message (0 bytes)";
  const Message message = decode(bytes);
  line << code_name(message.code);
  if (bytes.size() >= 2) line << ' ' << who(message.sender);
  // A code the protocol does not have is shown by its number alone.
  const bool known = !code_name(message.code).starts_with("code ");
  if (message.complete) {
    describe_body(message, line);
  } else if (known) {
    line << ": malformed";
  }
  line << " (" << bytes.size() << (bytes.size() == 1 ? " byte)" : " bytes)");
  return line.str();
}
