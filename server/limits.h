// What one client may make the server hold or do. Together these keep the resident memory of a
// server with 127 hostile clients within NETWORK_MEMORY_BUDGET (docs/security.md derives the
// figure), and keep one client from taking the event pass from the others. Honest play stays far
// inside every one of them.

#ifndef SERVER_LIMITS_H_
#define SERVER_LIMITS_H_

#include <cstddef>
#include <cstdint>

// The resident memory the server stays within, whatever its clients send.
constexpr std::size_t NETWORK_MEMORY_BUDGET = 256 * 1024 * 1024;

// The longest message the server takes, and the longest ENet reassembles for it. A level file is
// the longest honest message: twice the largest level the game ships keeps room for any the
// players make, and a room's stored level can never be longer, so 127 rooms hold 16 MiB at most.
// A longer message is dropped whole and its sender disconnected (see flood_guard.cpp).
constexpr std::size_t NETWORK_MESSAGE_MAX = 128 * 1024;

// What ENet holds for one peer of messages received but not yet taken by the event pass. The
// pass takes every message at once, so this only has to hold one longest message; a sender above
// it is held back by ENet itself, which leaves the datagram unacknowledged and so has it resent.
constexpr std::size_t NETWORK_WAITING_MAX = NETWORK_MESSAGE_MAX;

// How far ahead of the next expected command a client's reliable commands may run. ENet keeps
// every command that arrives early, and every message in it, until the gap before it is filled:
// without a bound a client could park some 28,000 empty messages per channel, 5 MiB, and do so
// on up to 255 channels. Clients get two channels, and a datagram running further ahead is
// dropped unacknowledged, so its sender sends it again later. An honest client is never that far
// ahead: it would have to send 256 messages within one lost datagram's resend time.
constexpr std::uint16_t NETWORK_AHEAD_MAX = 256;

// Replay actions kept per room. The server never reads them back, so the bound changes nothing a
// client sees; 16384 actions are 18 minutes of a player acting at every one of the game's 15
// updates a second, and 127 full lists hold 24 MiB.
constexpr std::size_t NETWORK_REPLAYS_MAX = 16384;

// Slow consumers. What one peer has queued and not yet acknowledged, counted as the bytes of its
// messages plus NETWORK_QUEUED_COMMAND_COST for ENet's record of each. The hard limit is eight
// longest messages, the most an honest room sends one player in a burst (a level, the records of
// 126 players, a game start and chat) several times over; 127 peers at it hold 127 MiB. The soft
// limit, held for NETWORK_SLOW_SOFT_SECONDS, catches a reader that keeps up with a fraction of
// its room's traffic and would otherwise sit just under the hard limit forever.
constexpr std::size_t NETWORK_QUEUED_HARD = 8 * NETWORK_MESSAGE_MAX;
constexpr std::size_t NETWORK_QUEUED_SOFT = 2 * NETWORK_MESSAGE_MAX;
constexpr std::uint32_t NETWORK_SLOW_SOFT_SECONDS = 10;
// ENet's record of one queued command and its allocation, rounded up: a flood of tiny messages
// costs memory although it carries few bytes.
constexpr std::size_t NETWORK_QUEUED_COMMAND_COST = 128;

// Floods. Each sender has three budgets, refilled every tick and each holding two seconds of its
// rate: messages received, deliveries (every copy the server sends on its behalf, so that a line
// to a full lobby costs 127) and the bytes of those deliveries. A sender that overdraws one is
// disconnected. An honest player sends tens of messages a second (records on change, chat,
// replay actions at the 15 updates a second); in a game in a full lobby that is some 2,000
// deliveries a second. Servers of this kind kick above a few hundred packets a second. Twice
// that many deliveries is also what keeps a lobby flood from slowing other rooms: every delivery
// comes back as an acknowledgement, and at four times as many a flooder who keeps coming back
// held the round trips of a pair elsewhere at hundreds of milliseconds.
constexpr std::uint32_t NETWORK_FLOOD_MESSAGES_PER_SECOND = 250;
constexpr std::uint32_t NETWORK_FLOOD_DELIVERIES_PER_SECOND = 4096;
// A level to a full room is 16 MiB of deliveries; the burst takes two of them back to back.
constexpr std::uint32_t NETWORK_FLOOD_BYTES_PER_SECOND = 2 * 1024 * 1024;
constexpr std::uint32_t NETWORK_FLOOD_BYTES_BURST = 32 * 1024 * 1024;
constexpr std::uint32_t NETWORK_FLOOD_BURST_SECONDS = 2;
// A flooder that is cut off and connects again would start with full budgets, a burst each time,
// so the budgets of a client cut off for flooding stay with its address (the host part: a new
// ENet host gets a new port) until they would have refilled, the longest being the bytes'; a new
// connection from there starts from them. Entries come only from cut-offs, one per address, so
// the table outgrows this only when that many addresses were cut off within the time; then the
// oldest entry goes. 1024 entries are some 150 KiB.
constexpr std::uint32_t NETWORK_FLOOD_REMEMBER_SECONDS =
    NETWORK_FLOOD_BYTES_BURST / NETWORK_FLOOD_BYTES_PER_SECOND;
constexpr std::size_t NETWORK_FLOOD_REMEMBERED_MAX = 1024;

// Newcomers. Budgets are earned, not handed out: a flooder with many addresses would otherwise
// get a full burst, some 500 lines and 8,192 deliveries into a full lobby, from every connection.
// A new connection starts with a part of each budget and earns the rest at the budget's rate, in
// two seconds for messages and deliveries. The part is an honest start with room to spare: a join
// into a full lobby (3 messages and some 380 deliveries: its record to the lobby, the lobby's
// records to it, the lobby's counts), its record again and a few lines to the lobby; and in bytes
// a level of NETWORK_MESSAGE_MAX into a full room, 16 MiB, with the join. An address cut off for
// flooding lately starts from what it had left instead (above).
constexpr std::uint32_t NETWORK_FLOOD_START_MESSAGES = 64;
constexpr std::uint32_t NETWORK_FLOOD_START_DELIVERIES = 1024;
constexpr std::uint32_t NETWORK_FLOOD_START_BYTES = 17 * 1024 * 1024;
// Each connection still costs its lobby some 250 deliveries that nobody pays for (its departure's
// notice and counts) and whatever its start buys, about 1,650 deliveries for a flooder in a full
// lobby; flooders that take turns over many addresses would come back hundreds of times a second.
// So connections draw on one server-wide budget too: its burst lets every slot connect at once,
// as after a restart, and it earns 8 a second, far above how often players come and go; a
// connection request it cannot pay for is dropped unanswered, and the client, as for a request
// lost on the way, asks again a moment later.
constexpr std::uint32_t NETWORK_NEWCOMERS_PER_SECOND = 8;
constexpr std::uint32_t NETWORK_NEWCOMERS_BURST = 128;

#endif  // SERVER_LIMITS_H_
