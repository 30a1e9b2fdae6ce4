// The lobby and room server: one ENet host, the player table (one record per peer slot) and the
// room table. Owned by main, or by a test; every member runs on the thread that calls
// calculate(). The tick counter it reads is written by another thread.

#ifndef SERVER_NET_SERVER_H_
#define SERVER_NET_SERVER_H_

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "net/legacy/legacy_dialect.h"
#include "net/protocol.h"
#include "net/records.h"
#include "permu/permu.h"
#include "server/guard.h"
#include "server/stats.h"

class NetServer {
 public:
  // Opens the host on any local address at `port` for 127 peers. When that fails the server
  // runs idle: is_open() is false and nothing is ever sent. The log is written to `log`; the
  // games' player orders are drawn from a generator of the server's own, seeded with `seed`.
  // Requires: enet_initialize() has succeeded; `ticks` and `log` outlive the server.
  NetServer(bool adopt_new_minimum, std::uint32_t port, std::int32_t ticks_per_second,
            const std::atomic<std::uint32_t>* ticks, std::ostream& log = std::cout,
            std::uint32_t seed = 1);
  // Shuts down with no wait for the clients' answers, unless shut_down() ran already.
  ~NetServer();

  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  bool is_open() const { return host != nullptr; }
  // The system's errno from the failed attempt to open the host; 0 when open.
  int open_error() const { return host_error; }

  // One event pass: due update notifications, then the events ENet has ready, at most
  // events_per_pass of them. Never waits.
  void calculate();
  // Kicks every peer slot in order, telling each kicked player's room, flushes, then waits up to
  // `farewell_milliseconds` for the clients to acknowledge, so that a client too busy to take
  // the first request still gets a resent one. Then the host is gone: is_open() is false.
  void shut_down(std::uint32_t farewell_milliseconds);

  // True when the last pass stopped at its bound with events still coming: the next pass is due
  // at once.
  bool has_pending_events() const { return pass_cut_short; }

  // The socket whose datagrams the next pass handles, for a main loop that waits on it between
  // passes. -1, which poll() passes over, when the host is not open.
  int socket() const { return host == nullptr ? -1 : host->socket; }

  // Handles one event of peer slot `p` exactly as the pass does; a received `packet` is
  // destroyed, the other kinds take none. For tools that feed events without the network.
  // Requires: the host is open; 0 <= p < NETWORK_PLAYERS_MAX.
  void handle_event(ENetEventType type, int p, ENetPacket* packet);

  // Empty while the tables are consistent; otherwise a description of the first fault found:
  // a valid player whose number is not its index, a record in a room that does not exist, lobby
  // counts that differ from the table, or a room that believes in a player standing elsewhere.
  std::string broken_invariant() const;

  // The players with a number: through the handshake, not yet gone.
  int numbered_players() const;

  // The replay actions a room keeps; at most NETWORK_REPLAYS_MAX. Requires: a room 0 to 126.
  std::size_t replays_kept(std::int8_t room) const { return rooms[room].replays.size(); }

  const ServerStats& stats() const { return counts; }

  // net_server_ops.cpp: what the operator sees. Figures are computed when asked.
  // Connected peers of one dialect.
  int players_of_dialect(bool legacy) const;
  // Rooms other than the lobby with someone in them, and those of them playing a game.
  int rooms_in_use() const;
  int games_running() const;
  // The largest backlog of any peer, counted as the slow-reader check counts it.
  std::size_t largest_backlog() const;

  static constexpr std::int8_t server_number = 127;
  // A flood that arrives faster than it fans out would otherwise hold one pass forever, and with
  // it the update notifications and the main loop's check for a stop.
  static constexpr int events_per_pass = 256;

  static const std::int32_t updates_per_second;
  static const std::int32_t updates_for_notify;

 private:
  // One room's state; a value. A fresh room has no level, no game and no replays.
  struct Room {
    std::string level;                   // Never holds a NUL.
    Permu permu;                         // The order drawn at the last game start.
    std::vector<ReplayData> replays;     // Actions since the last game start.
    std::uint32_t start_tick = 0;        // Tick of the last game start.
    std::uint32_t last_notify_tick = 0;  // Tick of the last SKELNET_UPDATES.
    bool game_started = false;           // Tick 0 is a valid start tick.
  };

  // net_server.cpp: sending and logging.
  // Takes the packet and always destroys it, after sending it to every valid player of `room`.
  void broadcast_to_room(ENetPacket* packet, std::int8_t room);
  // Takes the packet; ENet frees it once sent, or we do when ENet refuses it.
  void send_to(ENetPeer* peer, ENetPacket* packet);
  void send_to_everyone(ENetPacket* packet);
  // Requires: a message of at least its code; `copies` of it were sent.
  void count_sent(const ENetPacket* packet, std::size_t copies);
  void kick(ENetPeer* peer);
  // Services the host until every kicked peer has acknowledged, or `milliseconds` pass.
  void await_farewells(std::uint32_t milliseconds);
  ENetPeer* peer_of(std::int8_t player) const;
  int index_of(const ENetPeer* peer) const;
  std::uint32_t now() const;
  static PlayerData empty_player();
  // One log line, flushed at once. Signed bytes print as numbers.
  template <typename... Parts>
  void log_line(const Parts&... parts);

  // net_server_guard.cpp: what one client may cost the others (server/limits.h).
  struct Guard {
    Budget messages;
    Budget deliveries;
    Budget bytes;
    bool cut_off = false;          // Disconnected by us: its messages are dropped from then on.
    bool above_soft = false;       // Its backlog was above the soft limit at the last check.
    std::uint32_t soft_since = 0;  // Tick at which it went above.
    std::uint32_t oversized = 0;   // Length of a message too long to take; 0 when none.
  };
  // The budgets of a client cut off for flooding, kept for its address.
  struct Remembered {
    std::uint32_t host = 0;  // Address, host part, ENet's byte order.
    std::uint32_t tick = 0;  // When it was cut off.
    Budget messages;
    Budget deliveries;
    Budget bytes;
  };
  void install_guard();
  void open_guard(int p);
  // A new connection from an address cut off for flooding lately takes over its budgets. False
  // when they cannot pay for a message and a notice to everyone.
  bool recall_budgets(int p);
  void remember_budgets(int p);
  // Refills the sender's budgets and spends a message. False when the message must be dropped:
  // the sender is cut off already or is now.
  bool admit(int p, const ENetPacket* packet);
  // Charges the sender whose message is being handled for copies sent on its behalf.
  void charge(std::size_t copies, std::size_t length);
  void settle(int p);
  // Once a tick: disconnects peers whose backlog is above the hard limit, or above the soft
  // limit for too long.
  void check_backlogs();
  void refuse_oversized();
  // Logs "p: " and `reason`, then disconnects the peer; its record goes with the disconnect
  // event, as for any other departure.
  void cut_off(int p, const std::string& reason);
  // Called by the 1.2 dialect's hook for every datagram; `server` is this.
  static int inspect(void* server);
  // The same for a flood: its budgets stay with its address.
  void cut_off_flooder(int p, const std::string& reason);
  // Counts a CONNECT that finds every peer slot taken, once per attempt.
  void note_connect(const std::uint8_t* commands, std::size_t length);
  // Notes a fragment of a message longer than the host takes (ENet itself drops the fragment).
  // Returns 1 to drop a datagram that runs too far ahead of its channel, 0 to let ENet read it.
  int inspect_datagram();

  // net_server_events.cpp: connections and the version handshake.
  // Every handle_* of a message requires one that message_is_complete() accepted; `p` is the
  // sender's peer index.
  void count_received(const ENetPacket* packet);
  void handle_connect(int p);
  void handle_disconnect(int p);
  void handle_message(int p, const ENetPacket* packet);
  void handle_welcome(int p, const ENetPacket* packet);
  void refuse(int p, std::uint8_t reply_code, std::uint8_t notice_code);

  // net_server_rooms.cpp: rooms, lobby, level files and relays.
  void put_player_into_room(std::int8_t p, std::int8_t r);
  void notify_lobby();
  void send_level_to(ENetPeer* peer, std::int8_t n);
  void set_nobody_ready(std::int8_t r);
  bool may_move(int p, std::int8_t number) const;
  void handle_room_change(int p, const ENetPacket* packet);
  void handle_room_create(int p, const ENetPacket* packet);
  void handle_relay(int p, const ENetPacket* packet);

  // net_server_games.cpp: readiness, game start, replays and updates.
  void handle_player_data(int p, const ENetPacket* packet);
  void start_game_random_permutation(std::int8_t room);
  void handle_replay_data(int p, const ENetPacket* packet);
  void calculate_update_notifying();

  const bool adopt_new_minimum;
  std::uint32_t minimum_version = 0;  // Only grows.
  ENetHost* host = nullptr;           // Null when opening failed.
  LegacyDialect legacy;               // The 1.2 clients on the host's port.
  int host_error = 0;
  bool pass_cut_short = false;
  std::vector<PlayerData> players;  // NETWORK_PLAYERS_MAX entries, by peer index.
  std::vector<Room> rooms;          // NETWORK_ROOMS_MAX entries, by room number.
  std::array<std::uint8_t, NETWORK_ROOMS_MAX> lobby_told{};  // The last counts sent to room 0.
  std::mt19937 random;                                       // Draws the games' player orders.
  // Per player, the rooms that were told it entered and not yet that it left. Only the invariant
  // reads it: a room that still believes in a player who is gone shows a move that told nobody.
  std::array<std::bitset<NETWORK_ROOMS_MAX>, NETWORK_PLAYERS_MAX> rooms_told{};
  std::vector<Guard> guards;             // NETWORK_PLAYERS_MAX entries, by peer index.
  std::vector<Remembered> remembered;    // NETWORK_FLOOD_REMEMBERED_MAX at most.
  int charged = -1;                      // Whose message is being handled; -1: nobody's.
  std::uint32_t last_backlog_check = 0;  // Tick.
  ServerStats counts;
  ENetAddress last_refused_full{};         // Of the last CONNECT counted as refused, and
  std::uint32_t last_refused_full_id = 0;  // its connect id, as on the wire.
  const std::int32_t ticks_per_second;
  const std::atomic<std::uint32_t>* const ticks;
  std::ostream& log;
};

namespace net_server_detail {
template <typename T>
const T& loggable(const T& part) {
  return part;
}
inline int loggable(std::int8_t part) { return part; }
}  // namespace net_server_detail

template <typename... Parts>
void NetServer::log_line(const Parts&... parts) {
  ((log << net_server_detail::loggable(parts)), ...);
  log << std::endl;
}

#endif  // SERVER_NET_SERVER_H_
