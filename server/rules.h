// The server's decisions that need no network: version verdicts, room populations, the lowest
// free room, readiness, the update clock and whether the server can serve at all. Plain functions
// on plain data, so that unit tests can call them directly.

#ifndef SERVER_RULES_H_
#define SERVER_RULES_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "net/records.h"

// The lowest minimum version the connect-time welcome ever announces.
constexpr std::uint32_t VERSION_FLOOR = 2009110100;

enum class WelcomeVerdict { kTooOld, kAdopt, kTooNew, kAccepted };

// The answer to a client's welcome data, given the server's minimum version at that moment.
WelcomeVerdict judge_welcome(const WelcomeData& welcome, std::uint32_t minimum_version,
                             bool adopt_new_minimum);

// The minimum version announced to a new peer: never below VERSION_FLOOR.
std::uint32_t announced_minimum(std::uint32_t minimum_version);

// True for the rooms that exist, 0 to 126; false for 255 (none) and every other value.
bool is_room(int room);
bool is_player(int number);

// For each room, the valid players standing in it. Players in no room are not counted.
std::array<std::uint8_t, NETWORK_ROOMS_MAX> count_room_populations(
    const std::vector<PlayerData>& players);

// The lowest room from 1 up with no valid player in it; -1 when rooms 1 to 126 are all in use.
int lowest_free_room(const std::vector<PlayerData>& players);

// True when no valid player of the room is unready. An empty room is ready.
bool room_is_ready(const std::vector<PlayerData>& players, int room);

// True when a player's new record leaves its readiness as it was (0 after 0, 1 after non-zero),
// which makes the whole room confirm again. Values other than 0 and 1 never do.
bool readiness_unchanged(std::int8_t old_ready, std::int8_t new_ready);

// True when at least `interval` ticks have passed since `last_notify`, across the wrap.
bool update_due(std::uint32_t now, std::uint32_t last_notify, std::int32_t interval);

// Game updates since `start`: the tick difference scaled from ticks to updates in 32 bits.
std::uint32_t update_count(std::uint32_t now, std::uint32_t start, std::int32_t updates_per_second,
                           std::int32_t ticks_per_second);

// Why a server on UDP `port` cannot serve, as one line; empty when it can. `open_error` is the
// system's errno when the host did not open; `dialect_attached` tells whether the 1.2 dialect
// took the host, without which its clients would be shut out.
std::string serve_failure(std::uint32_t port, bool host_opened, int open_error,
                          bool dialect_attached);

#endif  // SERVER_RULES_H_
