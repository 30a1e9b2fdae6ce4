/*
 * Turns one control line into an answer. The line is split on spaces, every JSON flag word is
 * removed wherever it stands, and the command's table entry is looked up to check its argument
 * count and JSON support. Dispatch by name then reaches a handler that reads or changes the
 * NetServer. Answers are text lines or, with the flag, a single JSON line; a refusal carries no
 * lines and a reason. Ban changes save a copy of the list through the BanKeeper first and install
 * it in the server only once the save succeeds, so memory and disk agree.
 */
#include "ops/control_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>

#include "ops/control_protocol.h"
#include "ops/text.h"

namespace {

using Words = std::vector<std::string_view>;

Words split(std::string_view line) {
  Words words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// A refusal: no lines, only the reason.
ControlAnswer refused(std::string reason) { return {{}, std::move(reason)}; }

// One line of answer and an empty reason.
ControlAnswer single(std::string line) { return {{std::move(line)}, ""}; }

template <typename Number>
bool parse_number(std::string_view text, Number* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  // Empty text is refused outright; stop == end refuses "5x", and for an unsigned type "-1" fails
  // to parse.
  return !text.empty() && error == std::errc() && stop == end;
}

// Sums a counter over all 256 message codes.
std::uint64_t total(const std::array<std::uint64_t, 256>& by_code) {
  std::uint64_t sum = 0;
  for (const std::uint64_t n : by_code) sum += n;
  return sum;
}

// true is the ENet 1.2 dialect, false is 1.3.
std::string dialect_name(bool legacy) { return legacy ? "1.2" : "1.3"; }

std::string address_and_port(const NetServer::PlayerView& player) {
  return format_address(player.address) + ":" + std::to_string(player.port);
}

// A version of 0 means no minimum.
std::string minimum_text(std::uint32_t version) {
  return version == 0 ? "none" : std::to_string(version);
}

ControlAnswer status_text(const ControlContext& c, std::int64_t uptime) {
  const NetServer& server = c.server;
  const ServerStats& s = server.stats();
  const int modern = server.players_of_dialect(false);
  const int legacy = server.players_of_dialect(true);
  return {{"version " + c.version, "uptime " + format_duration(uptime),
           "players " + std::to_string(modern + legacy) + " (ENet 1.3: " + std::to_string(modern) +
               ", ENet 1.2: " + std::to_string(legacy) + ")",
           "rooms in use " + std::to_string(server.rooms_in_use()),
           "games running " + std::to_string(server.games_running()),
           "minimum version " + minimum_text(server.minimum_version_in_force()) + ", set by " +
               sanitized(server.minimum_set_by()),
           "in " + std::to_string(total(s.messages_in)) + " messages, " +
               std::to_string(total(s.bytes_in)) + " bytes",
           "out " + std::to_string(total(s.messages_out)) + " messages, " +
               std::to_string(s.deliveries) + " deliveries, " + std::to_string(total(s.bytes_out)) +
               " bytes",
           "connections " + std::to_string(s.connections_accepted) +
               " accepted; refused: " + std::to_string(s.refused_too_old) + " too old, " +
               std::to_string(s.refused_too_new) + " too new, " + std::to_string(s.refused_full) +
               " no free slot, " + std::to_string(s.refused_banned) + " banned",
           "cut off " + std::to_string(s.cut_off_flooding) + " flooding, " +
               std::to_string(s.cut_off_slow) + " slow reader, " +
               std::to_string(s.cut_off_oversized) + " oversized message",
           "largest backlog " + std::to_string(server.largest_backlog()) + " bytes"},
          ""};
}

ControlAnswer status_json(const ControlContext& c, std::int64_t uptime) {
  const NetServer& server = c.server;
  const ServerStats& s = server.stats();
  std::ostringstream j;
  j << "{\"version\":" << json_string(c.version) << ",\"uptime_seconds\":" << uptime
    << ",\"players\":{\"enet_1_3\":" << server.players_of_dialect(false)
    << ",\"enet_1_2\":" << server.players_of_dialect(true) << "}"
    << ",\"rooms_in_use\":" << server.rooms_in_use()
    << ",\"games_running\":" << server.games_running()
    << ",\"minimum_version\":" << server.minimum_version_in_force()
    << ",\"minimum_version_set_by\":" << json_string(server.minimum_set_by())
    << ",\"messages_in\":" << total(s.messages_in) << ",\"bytes_in\":" << total(s.bytes_in)
    << ",\"messages_out\":" << total(s.messages_out) << ",\"bytes_out\":" << total(s.bytes_out)
    << ",\"deliveries\":" << s.deliveries << ",\"connections_accepted\":" << s.connections_accepted
    << ",\"refused\":{\"too_old\":" << s.refused_too_old << ",\"too_new\":" << s.refused_too_new
    << ",\"no_free_slot\":" << s.refused_full << ",\"banned\":" << s.refused_banned << "}"
    << ",\"cut_off\":{\"flooding\":" << s.cut_off_flooding << ",\"slow_reader\":" << s.cut_off_slow
    << ",\"oversized_message\":" << s.cut_off_oversized
    << "},\"largest_backlog\":" << server.largest_backlog() << "}";
  return single(j.str());
}

ControlAnswer status(const ControlContext& c, bool json) {
  // Time since start, truncated to whole seconds.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(c.now - c.start).count();
  return json ? status_json(c, uptime) : status_text(c, uptime);
}

// A negative room, the -1 of "in no room", shows as "-".
std::string room_text(int room) { return room < 0 ? "-" : std::to_string(room); }

ControlAnswer players(const ControlContext& c, bool json) {
  const auto all = c.server.players_connected();
  if (json) {
    std::string j = "[";
    for (const NetServer::PlayerView& p : all) {
      // j is only "[" until the first element is added, so every later element is preceded by a
      // comma.
      if (j.size() > 1) j += ",";
      j += "{\"number\":" + std::to_string(p.number) +
           ",\"numbered\":" + (p.numbered ? "true" : "false") + ",\"name\":" + json_string(p.name) +
           ",\"address\":" + json_string(format_address(p.address)) +
           ",\"port\":" + std::to_string(p.port) + ",\"dialect\":\"" + dialect_name(p.legacy) +
           "\",\"room\":" + (p.room < 0 ? "null" : std::to_string(p.room)) +
           ",\"ready\":" + (p.ready ? "true" : "false") +
           ",\"round_trip_ms\":" + std::to_string(p.round_trip) +
           ",\"queued_bytes\":" + std::to_string(p.queued) +
           ",\"connected_seconds\":" + std::to_string(p.connected_seconds) + "}";
    }
    return single(j + "]");
  }
  ControlAnswer answer;
  answer.lines.push_back(
      "number address:port           dialect room ready  rtt/ms   queued  "
      "connected  name");
  for (const NetServer::PlayerView& p : all) {
    // The row is at most 159 characters, since snprintf cuts a longer one; its column widths
    // follow the header above.
    char row[160];
    std::snprintf(row, sizeof row, "%6d %-21s %-7s %4s %-5s %7u %8zu %10s  ", p.number,
                  address_and_port(p).c_str(), dialect_name(p.legacy).c_str(),
                  room_text(p.room).c_str(), p.ready ? "yes" : "no", p.round_trip, p.queued,
                  format_duration(p.connected_seconds).c_str());
    // A numbered player's name is sanitized and quoted; a player without a number shows "(no
    // number)".
    answer.lines.push_back(row + (p.numbered ? "\"" + sanitized(p.name) + "\"" : "(no number)"));
  }
  return answer;
}

ControlAnswer kick(ControlContext& c, std::string_view word) {
  int number = -1;
  // A word that is not a number and a number with no player get the same refusal.
  if (!parse_number(word, &number) || !c.server.kick_player(number, "kicked by the operator"))
    return refused("no player " + sanitized(word));
  return single("kicked player " + std::to_string(number));
}

std::string end_text(std::int64_t until) {
  return until == 0 ? "forever" : "until " + std::to_string(until);
}

ControlAnswer ban(ControlContext& c, const Words& words) {
  // words[1] exists because run_control_command checked the argument count against the table
  // before dispatch.
  const auto range = parse_range(words[1]);
  if (!range) return refused("not an address or range: " + sanitized(words[1]));
  // Without a duration the ban is forever (until 0); a duration of 3600 s at wall clock 1000 gives
  // until 4600.
  Ban entry{*range, 0};
  std::int64_t seconds = 0;
  if (words.size() > 2) {
    if (!parse_duration(words[2], &seconds))
      return refused("not a duration: " + sanitized(words[2]));
    entry.until = c.wall_now + seconds;
  }
  // The change goes to a copy that is saved first, so a failed save leaves the server's list
  // untouched.
  BanList changed = c.server.bans();
  changed.add(entry);
  const std::string failed = c.keeper.save(changed);
  if (!failed.empty()) return refused("bans not changed: " + sanitized(failed));
  c.server.bans() = changed;
  // Players already connected from the range are dropped only after the ban is saved and
  // installed.
  const int kicked = c.server.kick_range(*range, "banned by the operator");
  return single("banned " + format_range(*range) + " " +
                (seconds == 0 ? std::string("forever") : "for " + format_duration(seconds)) +
                ", kicked " + std::to_string(kicked));
}

ControlAnswer unban(ControlContext& c, std::string_view word) {
  const auto range = parse_range(word);
  if (!range) return refused("not an address or range: " + sanitized(word));
  BanList changed = c.server.bans();
  // Only an exact match of the range is removed; otherwise it is refused before any write.
  if (!changed.remove(*range)) return refused("no ban on " + format_range(*range));
  const std::string failed = c.keeper.save(changed);
  if (!failed.empty()) return refused("bans not changed: " + sanitized(failed));
  c.server.bans() = changed;
  return single("unbanned " + format_range(*range));
}

ControlAnswer bans(const ControlContext& c, bool json) {
  const auto& all = c.server.bans().entries();
  if (json) {
    std::string j = "[";
    for (const Ban& b : all) {
      if (j.size() > 1) j += ",";
      j += "{\"range\":" + json_string(format_range(b.range)) +
           ",\"until\":" + (b.until == 0 ? "null" : std::to_string(b.until)) + "}";
    }
    return single(j + "]");
  }
  ControlAnswer answer;
  for (const Ban& b : all) {
    const std::string left =
        b.until == 0 ? "forever"
                     : end_text(b.until) + " (" + format_duration(b.until - c.wall_now) + " left)";
    answer.lines.push_back(format_range(b.range) + " " + left);
  }
  return answer;
}

ControlAnswer minimum_version(ControlContext& c, const Words& words) {
  NetServer& server = c.server;
  if (words.size() > 1) {
    std::uint32_t version = 0;
    // "reset" passes 0 to set_minimum_version, while a typed 0 is refused as not a version.
    if (words[1] != "reset" && (!parse_number(words[1], &version) || version == 0))
      return refused("not a version: " + sanitized(words[1]));
    server.set_minimum_version(version);
  }
  // With no argument, the command only reports the minimum in force.
  return single("minimum version " + minimum_text(server.minimum_version_in_force()) + ", set by " +
                sanitized(server.minimum_set_by()));
}

}  // namespace

ControlAnswer run_control_command(std::string_view line, ControlContext& context) {
  Words words = split(line);
  bool json = false;
  // The flag may stand anywhere in the line and any number of times.
  std::erase_if(words, [&](std::string_view word) {
    if (word != kJsonFlag) return false;
    json = true;
    return true;
  });
  if (words.empty()) return refused("no command");
  const ControlCommand* command = find_control_command(words[0]);
  if (command == nullptr) return refused("unknown command " + sanitized(words[0]));
  // The command word itself does not count: "kick 3" has one argument.
  const int arguments = static_cast<int>(words.size()) - 1;
  if (arguments < command->least_arguments || arguments > command->most_arguments ||
      (json && !command->has_json))
    return refused("usage: " + std::string(command->usage));
  const std::string_view name = command->name;
  if (name == "status") return status(context, json);
  if (name == "players") return players(context, json);
  if (name == "kick") return kick(context, words[1]);
  if (name == "ban") return ban(context, words);
  if (name == "unban") return unban(context, words[1]);
  if (name == "bans") return bans(context, json);
  // Any command name not matched above reaches minimum_version.
  return minimum_version(context, words);
}
