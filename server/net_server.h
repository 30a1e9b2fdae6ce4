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
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "net/legacy/legacy_dialect.h"
#include "net/protocol.h"
#include "net/records.h"
#include "permu/permu.h"
#include "server/bans.h"
#include "server/flood_guard.h"
#include "server/stats.h"

class NetServer {
 public:
  // Opens the host on any local address at `port` for 127 peers. When that fails the server
  // runs idle: is_open() is false and nothing is ever sent. The log is written to `log`. The
  // games' player orders and the 1.2 clients' connect ids are drawn from generators of the
  // server's own, seeded from `seed` when one is given and from the system's entropy otherwise.
  // Requires: enet_initialize() has succeeded; `ticks` and `log` outlive the server.
  NetServer(bool adopt_new_minimum, std::uint32_t port, std::int32_t ticks_per_second,
            const std::atomic<std::uint32_t>* ticks, std::ostream& log = std::cout,
            std::optional<std::uint32_t> seed = std::nullopt);
  // Shuts down with no wait for the clients' answers, unless shut_down() ran already.
  ~NetServer();

  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  bool is_open() const { return host != nullptr; }
  // The system's errno from the failed attempt to open the host; 0 when open.
  int open_error() const { return host_error; }
  // Why the server cannot serve, as one line for the operator; empty when it can. The host did
  // not open, or the 1.2 dialect could not attach to it, and then the server closed the host
  // rather than shut out 1.2 clients and leave their datagrams unread by the flood guard.
  std::string cannot_serve() const;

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
  // counts that differ from the table, a room that believes in a player standing elsewhere, or a
  // fault in the 1.2 dialect's client table.
  std::string broken_invariant() const;

  // The players with a number: through the handshake, not yet gone.
  int numbered_players() const;

  // The replay actions a room keeps; at most NETWORK_REPLAYS_MAX. Requires: a room 0 to 126.
  std::size_t replays_kept(std::int8_t room) const { return rooms[room].replays.size(); }

  const ServerStats& stats() const { return counts; }

  // net_server_ops.cpp: what the operator sees and does. Figures are computed when asked.
  // One connected peer as the operator sees it.
  struct PlayerView {
    int number = 0;                // Its peer index, which is its player number once it has one.
    bool numbered = false;         // Through the version handshake.
    std::string name;              // From its record, as the client sent it.
    std::uint32_t address = 0;     // ENet's byte order.
    std::uint16_t port = 0;        // Host byte order.
    bool legacy = false;           // Speaks ENet 1.2.
    int room = -1;                 // -1: in no room.
    bool ready = false;            //
    std::uint32_t round_trip = 0;  // Milliseconds, ENet's estimate.
    std::size_t queued = 0;        // Bytes sent and not yet acknowledged, or waiting to go.
    std::uint32_t connected_seconds = 0;
  };
  std::vector<PlayerView> players_connected() const;
  // Connected peers of one dialect.
  int players_of_dialect(bool legacy) const;
  // Rooms other than the lobby with someone in them, and those of them playing a game.
  int rooms_in_use() const;
  int games_running() const;
  // The largest backlog of any peer, counted as the slow-reader check counts it.
  std::size_t largest_backlog() const;
  std::uint32_t minimum_version_in_force() const { return minimum_version; }
  // Who set the minimum version: "nobody", a client's address and port, or "the operator".
  const std::string& minimum_set_by() const { return minimum_setter; }

  // Disconnects player `p` with a log line naming `action`; its room and the lobby are told as
  // for any departure. False when no peer is connected at `p`.
  bool kick_player(int p, const std::string& action);
  // Kicks every connected peer whose address is in `range`; returns how many.
  int kick_range(const AddressRange& range, const std::string& action);
  // Sets the minimum version and has every client recheck, as when a client raises it.
  void set_minimum_version(std::uint32_t version);
  // The bans checked at every CONNECT; the caller expires and keeps them.
  BanList& bans() { return banned; }

  static constexpr std::int8_t server_number = NETWORK_SERVER_NUMBER;
  // What the program gives shut_down(): long enough for ENet to resend a kick a few times to a
  // client busy with a backlog.
  static constexpr std::uint32_t farewell_milliseconds = 2000;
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

  // net_server_guard.cpp: the host's intercept hook, and the cut-offs the flood guard decides.
  // What the server services its host with. ENet hands the hook the event it was given, and the
  // host has no room for a pointer of ours, so the event carries the server.
  struct Serviced {
    ENetEvent event{};
    NetServer* server = nullptr;
  };
  // The one service call of the server; the events are the caller's to handle.
  int service(ENetEvent& event, std::uint32_t timeout);
  static int intercept(ENetHost* host, ENetEvent* event);
  // Returns 1 to drop the datagram the host has just read, 0 to let ENet read it.
  int on_datagram();
  // Counts a CONNECT that finds every peer slot taken, once per attempt. Requires: the
  // datagram's commands start with a whole CONNECT.
  void note_connect(const std::uint8_t* commands);
  // True to drop a CONNECT from a banned address; logs it once a minute per address at most.
  bool refuse_banned();
  // Logs "p: " and the reason of each cut-off decided since, counts it, and disconnects the
  // peer; its record goes with the disconnect event, as for any other departure.
  void carry_out_cut_offs();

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
  const std::uint32_t port;
  int host_error = 0;
  bool dialect_refused = false;  // The dialect could not attach, so the host was closed.
  bool pass_cut_short = false;
  std::vector<PlayerData> players;  // NETWORK_PLAYERS_MAX entries, by peer index.
  std::vector<Room> rooms;          // NETWORK_ROOMS_MAX entries, by room number.
  std::array<std::uint8_t, NETWORK_ROOMS_MAX> lobby_told{};  // The last counts sent to room 0.
  std::mt19937 random;                                       // Draws the games' player orders.
  // Per player, the rooms that were told it entered and not yet that it left. Only the invariant
  // reads it: a room that still believes in a player who is gone shows a move that told nobody.
  std::array<std::bitset<NETWORK_ROOMS_MAX>, NETWORK_PLAYERS_MAX> rooms_told{};
  FloodGuard flood_guard;
  ServerStats counts;
  std::string minimum_setter = "nobody";
  BanList banned;
  std::array<std::uint32_t, NETWORK_PLAYERS_MAX> connected_at{};  // Tick of each connection.
  // Banned addresses (ENet's order) and the tick of their last log line; bounded, so that a
  // spoofed flood of CONNECTs cannot grow it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ban_logged;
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
