// The flood guard: what one client may cost the others, and what newcomers may cost when many
// arrive at once (server/limits.h gives every figure and its reason). It only decides: each
// cut-off it hands back is logged and carried out by the server. Owned by the server; every call
// runs on the thread that services the host. Its pieces that need no guard, a refilling budget,
// the backlog ENet keeps for a peer and what a datagram's commands announce, are values and plain
// functions that any thread may use.

#ifndef SERVER_FLOOD_GUARD_H_
#define SERVER_FLOOD_GUARD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <enet/enet.h>

// A budget that refills at `per_second` up to `burst`, in whole ticks of the server's clock.
// A value; starts full.
class Budget {
 public:
  Budget() = default;
  Budget(std::uint32_t per_second, std::uint32_t burst, std::int32_t ticks_per_second,
         std::uint32_t now);
  Budget(const Budget&) = default;
  Budget& operator=(const Budget&) = default;

  // Adds what the ticks since the last refill earned, up to the burst. A clock that went back
  // (it wraps after 9 years) earns nothing.
  void refill(std::uint32_t now);
  // Spends `amount`, which may leave the budget overdrawn.
  void spend(std::uint64_t amount);
  bool overdrawn() const { return level < 0; }
  bool can_spend(std::uint64_t amount) const {
    return level >= static_cast<std::int64_t>(amount) * scale;
  }
  // Forgets an overdraft, so that the budget refills from empty.
  void clear_overdraft() { level = std::max<std::int64_t>(level, 0); }
  // Holds no more than `other`, a budget of the same rate and clock.
  void lower_to(const Budget& other) { level = std::min(level, other.level); }

 private:
  // Everything in units of 1 / ticks_per_second, so that a tick earns a whole number of them.
  std::int64_t level = 0;
  std::int64_t capacity = 0;
  std::int64_t per_tick = 0;
  std::int64_t scale = 1;
  std::uint32_t last_tick = 0;
};

// What `peer` has queued and not yet had acknowledged: the bytes of each command plus
// `command_cost` for ENet's record of it. Stops counting once `stop_at` is reached, so that a
// long backlog costs no more to judge than a short one. Walks ENet's own lists, which differ
// between releases (see net/enet_version.h).
std::size_t queued_cost(const ENetPeer& peer, std::size_t command_cost, std::size_t stop_at);

// What the server needs to know of the commands of an ENet 1.3 datagram from `peer`.
struct DatagramCheck {
  std::uint32_t largest_message = 0;  // The largest total length a fragment announces; 0: none.
  // Some command runs more than the allowed distance ahead of what the peer's channel expects
  // next. ENet would hold it, and every command before it, until the gap is filled.
  bool too_far_ahead = false;
};

// Reads the commands after the datagram's header, whole commands inside `length` only.
// `ahead_max` is the allowed distance in reliable sequence numbers.
DatagramCheck check_commands(const std::uint8_t* commands, std::size_t length, const ENetPeer& peer,
                             std::uint16_t ahead_max);

// A peer the guard gave up on: the server logs "peer: reason" and disconnects it.
struct CutOff {
  enum class Cause { kFlooding, kSlowReader, kOversized, kOperator };

  int peer = -1;
  Cause cause = Cause::kOperator;
  std::string reason;

  bool operator==(const CutOff&) const = default;
};

class FloodGuard {
 public:
  // For `peers` peer slots, on a clock of `ticks_per_second` that reads `now` at the start.
  FloodGuard(std::size_t peers, std::int32_t ticks_per_second, std::uint32_t now);

  FloodGuard(const FloodGuard&) = delete;
  FloodGuard& operator=(const FloodGuard&) = delete;

  // Datagrams: the host's intercept hook calls this for every datagram once the 1.2 dialect has
  // translated it. Cuts off the sender of a fragment of a message longer than the host takes
  // (ENet itself drops the fragment). Returns 1 to drop the datagram: a compressed one, a
  // connection request that open() would refuse, or commands that run too far ahead of their
  // channel; 0 to let ENet read it.
  int inspect(const ENetHost& host, std::uint32_t now);

  // Connections. A new connection at peer `p` from `address` (host part, ENet's byte order),
  // with `connected` peers to tell of its departure. False when it must go at once, quietly: the
  // newcomers are over their budget, or its address was cut off for flooding so lately that its
  // budgets cannot pay for a message and that departure. inspect() drops the requests of such
  // connections; these are the ones whose address was cut off since ENet answered them.
  bool open(int p, std::uint32_t address, std::size_t connected, std::uint32_t now);
  // The peer's slot is free: whatever connects there next starts afresh.
  void close(int p);

  // Messages. Refills the sender's budgets and spends one message of `length` bytes. False when
  // the message must be dropped: its sender is cut off, already or now.
  bool admit(int p, std::size_t length, std::uint32_t now);

  // The charge for the message being handled: while it lives, every copy the server sends counts
  // against the sender's budgets. When it ends, a sender that overdrew is cut off; the message
  // that overdraws is still delivered, the sender's next ones are not.
  class Charge {
   public:
    Charge(FloodGuard& guard, int p, std::uint32_t now);
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

   private:
    FloodGuard& guard;
    const int payer;
    const std::uint32_t now;
  };
  // Counts `copies` sent of `length` bytes each: against a live Charge's sender, or nobody's.
  void count(std::size_t copies, std::size_t length);

  // Backlogs, once a tick: cuts off peers whose backlog is above the hard limit, or above the
  // soft limit for too long.
  void check_backlogs(const ENetHost& host, std::uint32_t now);

  // The cut-offs decided since the last call, each handed back once, in order.
  std::vector<CutOff> take_cut_offs();
  // Cut off: its messages are dropped until its slot is closed.
  bool is_cut_off(int p) const { return peers[p].cut_off; }
  // Cuts `p` off: the operator's kick, or one of the guard's own decisions.
  void cut_off(int p, std::string reason, CutOff::Cause cause = CutOff::Cause::kOperator);

 private:
  struct Budgets {
    Budget messages;
    Budget deliveries;
    Budget bytes;

    void refill(std::uint32_t now);
  };
  struct Peer {
    Budgets budgets;
    std::uint32_t address = 0;     // Host part, ENet's byte order.
    bool cut_off = false;          // Disconnected by us: its messages are dropped from then on.
    bool above_soft = false;       // Its backlog was above the soft limit at the last check.
    std::uint32_t soft_since = 0;  // Tick at which it went above.
  };
  // The budgets of a client cut off for flooding, kept for its address.
  struct Remembered {
    std::uint32_t address = 0;  // Host part, ENet's byte order.
    std::uint32_t tick = 0;     // When it was cut off.
    Budgets budgets;
  };

  Budgets newcomer_budgets(std::uint32_t now) const;
  // What a connection from `address` starts with: a newcomer's budgets, or the ones remembered for
  // it, refilled since, where they hold less.
  Budgets starting_budgets(std::uint32_t address, std::uint32_t now);
  // They pay for a message and for the notice its departure sends `connected` peers.
  static bool pays_for_a_stay(const Budgets& budgets, std::size_t connected);
  void remember(const Peer& peer, std::uint32_t now);
  // A flooder: its budgets stay with its address.
  void cut_off_flooder(int p, const char* reason, std::uint32_t now);
  void settle(int p, std::uint32_t now);
  // A connection request: 1 to drop it while the newcomers cannot pay for one more, or while
  // the budgets its address would start from cannot pay for its stay.
  int inspect_connect(const ENetHost& host, const std::uint8_t* commands, std::size_t length,
                      std::uint32_t now);

  const std::int32_t ticks_per_second;
  std::vector<Peer> peers;               // By peer index.
  std::vector<Remembered> remembered;    // NETWORK_FLOOD_REMEMBERED_MAX at most.
  Budget newcomers;                      // Connections, server-wide.
  int charged = -1;                      // The peer a live Charge names; -1: none.
  std::uint32_t last_backlog_check = 0;  // Tick.
  std::vector<CutOff> decided;           // Not yet taken.
};

#endif  // SERVER_FLOOD_GUARD_H_
