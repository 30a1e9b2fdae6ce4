/*
 * Pure decisions of the server on plain values: the handshake verdict, room and player bounds,
 * room populations and the lowest free room, readiness, the tick clock and the one-line startup
 * failure. Nothing here touches ENet or any shared state.
 */
#include "server/rules.h"

#include <algorithm>
#include <cassert>
#include <cstring>

WelcomeVerdict judge_welcome(const WelcomeData& welcome, std::uint32_t minimum_version,
                             bool adopt_new_minimum) {
  // Tested first, so a client that is both too old and demands a higher minimum is refused as too
  // old. Example: server minimum 100, client version 120 with its own minimum 110 passes here.
  if (welcome.protocol_version != NETWORK_PROTOCOL_VERSION || welcome.version < minimum_version) {
    return WelcomeVerdict::kTooOld;
  }
  if (welcome.minimum_version > minimum_version) {
    // In that example 110 > 100, so the client either raises the server's minimum (kAdopt) or is
    // refused as too new.
    return adopt_new_minimum ? WelcomeVerdict::kAdopt : WelcomeVerdict::kTooNew;
  }
  return WelcomeVerdict::kAccepted;
}

std::uint32_t announced_minimum(std::uint32_t minimum_version) {
  return std::max(minimum_version, VERSION_FLOOR);
}

bool is_room(int room) { return room >= 0 && room < NETWORK_ROOMS_MAX; }

bool is_player(int number) { return number >= 0 && number < NETWORK_PLAYERS_MAX; }

std::array<std::uint8_t, NETWORK_ROOMS_MAX> count_room_populations(
    const std::vector<PlayerData>& players) {
  std::array<std::uint8_t, NETWORK_ROOMS_MAX> counts{};
  for (const PlayerData& p : players) {
    // A number of -1 marks an empty slot; a room stored as -1 (255 as a byte) fails is_room() and
    // is left out.
    if (p.number != -1 && is_room(p.room)) ++counts[p.room];
  }
  return counts;
}

int lowest_free_room(const std::vector<PlayerData>& players) {
  std::array<bool, NETWORK_ROOMS_MAX> in_use{};
  for (const PlayerData& p : players) {
    if (p.number != -1 && is_room(p.room)) in_use[p.room] = true;
  }
  // Room 0 is the lobby and is never handed out.
  for (int room = 1; room < NETWORK_ROOMS_MAX; ++room) {
    if (!in_use[room]) return room;
  }
  return -1;
}

bool room_is_ready(const std::vector<PlayerData>& players, int room) {
  return std::none_of(players.begin(), players.end(), [room](const PlayerData& p) {
    return p.room == room && p.number != -1 && p.ready == 0;
  });
}

bool readiness_unchanged(std::int8_t old_ready, std::int8_t new_ready) {
  // Example: old 2 then new 1 counts as unchanged; old 0 then 1, old 1 then 0 and old 1 then 2 are
  // all changes, since only 1 confirms.
  return (old_ready == 0 && new_ready == 0) || (old_ready != 0 && new_ready == 1);
}

bool update_due(std::uint32_t now, std::uint32_t last_notify, std::int32_t interval) {
  // Unsigned subtraction crosses the wrap: now 5 after last_notify 2^32 - 2 gives 7 ticks.
  return static_cast<std::uint32_t>(now - last_notify) >= static_cast<std::uint32_t>(interval);
}

std::uint32_t update_count(std::uint32_t now, std::uint32_t start, std::int32_t updates_per_second,
                           std::int32_t ticks_per_second) {
  assert(ticks_per_second > 0);
  // Unsigned on purpose: the product wraps at 32 bits rather than overflowing.
  const std::uint32_t elapsed = now - start;
  // Example: 2000 ticks elapsed at 1000 ticks per second and 50 updates per second gives 2000 * 50
  // / 1000 = 100; multiplying first keeps the fraction until the final division.
  return elapsed * static_cast<std::uint32_t>(updates_per_second) /
         static_cast<std::uint32_t>(ticks_per_second);
}

std::string serve_failure(std::uint32_t port, bool host_opened, int open_error,
                          bool dialect_attached) {
  const std::string where = "UDP port " + std::to_string(port);
  // A failed open is reported before the dialect, since without a host there is nothing to attach
  // it to.
  if (!host_opened) return "cannot open " + where + ": " + std::strerror(open_error);
  if (!dialect_attached) return "cannot serve ENet 1.2 clients on " + where;
  return "";
}
