// The soak's clients and everything the soak knows of the server from outside: each client's
// stage and room, the clients that died or left and may still be counted, the relays in flight
// and the deliveries they owe. Every third client speaks ENet 1.2 (the hand-written client), the
// others are ENet hosts of their own; the one driver thread services them all, so its clock
// orders every send and every receipt.

#ifndef SOAK_WORLD_H_
#define SOAK_WORLD_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <enet/enet.h>

#include "client/client.h"
#include "soak/report.h"
#include "soak/room_view.h"
#include "soak/tags.h"

using Clock = std::chrono::steady_clock;

enum class Stage {
  kIdle,        // No host.
  kConnecting,  // Waiting for the connection.
  kWelcome,     // Waiting for the connect-time welcome.
  kNumber,      // Welcome data sent, waiting for SKELNET_ASSIGN_NUMBER.
  kMoving,      // Asked to enter a room (the first record too), waiting for SKELNET_ROOM_CHANGE.
  kSettled,     // In a room; may act.
  kLeaving,     // Disconnect asked, waiting for its event.
};

struct Actor {
  int id = 0;
  bool speaks_1_2 = false;
  std::unique_ptr<Client> client;  // Null while idle.
  Stage stage = Stage::kIdle;
  int number = -1;            // From SKELNET_ASSIGN_NUMBER.
  int room = -1;              // From the last SKELNET_ROOM_CHANGE; -1: none yet.
  int target = -1;            // The room asked for; -1: a new room.
  Clock::time_point asked;    // When the pending connect, move or leave went out.
  Clock::time_point settled;  // When the last SKELNET_ROOM_CHANGE arrived.
  bool room_is_new = false;   // The last SKELNET_ROOM_CHANGE answered a creation.
  bool may_fail = false;      // The connect went out while every slot might have been taken.
  std::uint32_t life = 0;     // Grows when the client leaves or dies.
  std::uint32_t epoch = 0;    // Grows with life and with every move asked for.
  std::string own_tag;        // Name tag of the last record sent.
  RoomView view;
  Bytes room_data;                     // The last SKELNET_ROOM_DATA since entering the lobby.
  std::deque<std::uint32_t> unechoed;  // Own relays not yet echoed, oldest first.
  int unechoed_replays = 0;
};

class World {
 public:
  // A client that dropped dead may be counted by the server for `dead_allowance`. `lossless`
  // says that nothing drops datagrams between the clients and the server.
  // Requires: enet_initialize() has succeeded.
  World(int clients, std::uint16_t port, Report& report, std::uint32_t seed,
        std::chrono::seconds dead_allowance, bool lossless);
  // Drops every client without a goodbye.
  ~World();

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Services the clients: waits up to `wait_ms` for a datagram first.
  void pass(int wait_ms);
  // One random action of one random client.
  void act();
  // Why this is not a quiet point; empty when it is. `lasting` tells a wrong population or room
  // membership, which only more messages can mend, from work still in flight.
  std::string quiet_problem(bool& lasting);
  // Checks taken at a quiet point; starts the next round.
  void quiet_point();
  // From now on the server is going away: disconnections are expected. Says whether every
  // connected client has seen its own.
  void begin_end() { ending = true; }
  bool all_disconnected() const;

  // Upper bounds on what the server keeps: replay actions since their room's last game start,
  // and the bytes of the level texts stored.
  std::uint64_t replays_kept() const;
  std::uint64_t level_bytes() const;

 private:
  struct Pending {            // A client gone from our side that the server may still count.
    int number;               // -1: never numbered.
    int room;                 // -1: in no room.
    Clock::time_point until;  // After this it must no longer be counted.
    bool cleared = false;     // Seen gone; stale tables may still count it until a quiet point.
  };
  struct Dead {                      // A client that died, kept so that its port stays taken.
    std::unique_ptr<Client> client;  // Never serviced again.
    Clock::time_point until;
  };
  struct Sent {  // An own relay in flight: who stood in the room when it went out.
    std::vector<std::pair<int, std::uint32_t>> receivers;  // Client and its epoch.
  };
  struct Owed {
    std::uint32_t seq;
    std::uint32_t life;
  };

  // world.cpp: the clients' hosts and the model's bookkeeping.
  void service(Actor& actor);
  void handle_disconnect(Actor& actor);
  void go_idle(Actor& actor);
  void add_pending(const Actor& actor, std::chrono::seconds allowance);
  void forget_pending(int number);
  void clear_pending(int number);
  int slots_taken() const;
  void send(Actor& actor, const Bytes& message);
  void flush(Actor& actor);
  std::string population_problem(const Actor& actor) const;
  std::string view_problem(const Actor& actor) const;

  // world_receive.cpp: every message a client receives, checked.
  void receive(Actor& actor, const Bytes& message);
  void receive_handshake(Actor& actor, const Bytes& message);
  void receive_entry(Actor& actor, const Bytes& message);
  void receive_in_room(Actor& actor, const Bytes& message);
  void room_change(Actor& actor, const Bytes& message);
  void server_level(Actor& actor, const Bytes& message, bool complete);
  void room_data(Actor& actor, const Bytes& message);
  void player_data(Actor& actor, const Bytes& message);
  void relay(Actor& actor, const Bytes& message);
  void receipt(Actor& receiver, int sender, std::uint32_t seq);
  void echo(Actor& sender, std::uint32_t seq, std::uint8_t code);
  void owe(int sender, std::uint32_t seq, const Sent& sent);
  void game_start(Actor& actor, const Bytes& message);
  void check(const Actor& actor, const std::string& problem);

  // world_actions.cpp: what the schedule makes the clients do.
  bool may_connect();
  void connect(Actor& actor);
  void act_in_room(Actor& actor);
  void send_relay(Actor& actor, std::uint8_t code);
  void send_record(Actor& actor, int room, int ready);
  void note_relay(Actor& sender, std::uint32_t seq);
  void ask_move(Actor& actor, int target);
  // Sends the request that moves the actor into `target` (-1: a room of its own).
  void start_move(Actor& actor, int target, const Bytes& request);
  void leave(Actor& actor);
  void die(Actor& actor);
  int pick_room(const Actor& actor);
  int below(int n);

  Report& report;
  Figures& figures;
  std::mt19937 random;
  ENetAddress server{};
  std::vector<Actor> actors;
  std::vector<Pending> pending;
  std::vector<Dead> dead;                                         // Oldest first.
  std::vector<std::uint32_t> next_seq;                            // By client: its next tag.
  std::map<std::pair<int, std::uint32_t>, Sent> sent;             // By sender and sequence.
  std::map<std::pair<int, int>, std::deque<Owed>> owed;           // By receiver and sender.
  std::vector<std::vector<std::uint32_t>> last_seq;               // [receiver][sender]
  std::vector<std::vector<std::vector<std::uint32_t>>> received;  // Since the last quiet point.
  std::vector<std::vector<std::uint32_t>> kept_replays;           // [room][sender], echoed.
  std::uint64_t orphan_replays = 0;             // Sent by clients gone before the echo.
  std::array<std::size_t, 127> level_length{};  // Longest text stored per room.
  Clock::time_point last_message;               // Anything but SKELNET_UPDATES.
  Clock::time_point last_full_service;
  const std::chrono::seconds dead_allowance;
  const bool lossless;
  // The server lets newcomers in at a rate of its own; the schedule keeps below it, so that no
  // connect waits for a place. Connects, with when it was last earned.
  double connect_credit;
  Clock::time_point credit_earned;
  bool ending = false;
};

#endif  // SOAK_WORLD_H_
