/*
 * Keeps the soak's clients and its outside model of the server. pass polls every client's socket
 * and hands the readable ones, or all of them every 5 ms, to service. service moves a connecting
 * client on, feeds its inbox to the checks and handles its disconnection. A client that leaves or
 * dies turns idle through go_idle and may leave a Pending entry that the server may still count.
 * quiet_problem decides whether everything has settled and then checks each settled client's
 * population table and room view against the model; quiet_point clears the round's delivery
 * records.
 */
#include "soak/world.h"

#include <poll.h>

#include <algorithm>
#include <set>

#include "client/enet_client.h"
#include "net/protocol.h"
#include "server/limits.h"

namespace {

// A client that left properly is gone as soon as the server handles its disconnection.
constexpr auto kLeftAllowance = std::chrono::seconds(5);
// Messages in flight between two rounds keep a quiet point away this long.
constexpr auto kQuietGap = std::chrono::milliseconds(30);
// ENet resends and pings only when serviced.
constexpr auto kFullServiceEvery = std::chrono::milliseconds(5);

}  // namespace

World::World(int clients, std::uint16_t port, Report& report, std::uint32_t seed,
             std::chrono::seconds dead_allowance, bool lossless)
    : report(report),
      figures(report.figures),
      random(seed),
      dead_allowance(dead_allowance),
      lossless(lossless),
      connect_credit(NETWORK_NEWCOMERS_BURST - 1),
      credit_earned(Clock::now()) {
  enet_address_set_host(&server, "127.0.0.1");
  server.port = port;
  actors.resize(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    actors[static_cast<std::size_t>(i)].id = i;
    // Ids 0, 3, 6 and so on use the 1.2 client.
    actors[static_cast<std::size_t>(i)].speaks_1_2 = i % 3 == 0;
  }
  // Sequences start at 1, so the zeroed last_seq lies below every real tag.
  next_seq.assign(actors.size(), 1);
  last_seq.assign(actors.size(), std::vector<std::uint32_t>(actors.size(), 0));
  received.assign(actors.size(), std::vector<std::vector<std::uint32_t>>(actors.size()));
  // One row per room number, with one echoed-replay count per sender.
  kept_replays.assign(NETWORK_ROOMS_MAX, std::vector<std::uint32_t>(actors.size(), 0));
}

World::~World() = default;

void World::pass(int wait_ms) {
  std::vector<pollfd> waits;
  std::vector<Actor*> owners;
  for (Actor& actor : actors) {
    if (actor.client == nullptr) continue;
    // waits and owners stay parallel, so the events in waits[i] belong to owners[i].
    waits.push_back({actor.client->socket_handle(), POLLIN, 0});
    owners.push_back(&actor);
  }
  // The return value goes unused: revents alone picks who is serviced, and a timeout leaves every
  // revents zero.
  poll(waits.data(), waits.size(), wait_ms);
  const Clock::time_point now = Clock::now();
  const bool everyone = now - last_full_service >= kFullServiceEvery;
  if (everyone) last_full_service = now;
  for (std::size_t i = 0; i < waits.size(); ++i)
    if (everyone || (waits[i].revents & POLLIN) != 0) service(*owners[i]);
}

void World::service(Actor& actor) {
  actor.client->service();
  // In the order the events came: the connection, the messages, the disconnection. A message
  // also proves the connection, which a disconnection in the same service has ended again.
  if (actor.stage == Stage::kConnecting &&
      (actor.client->connected || !actor.client->inbox.empty())) {
    actor.stage = Stage::kWelcome;
    ++figures.connects;
    if (actor.speaks_1_2) ++figures.connects_1_2;
  }
  // Handling may end the client.
  while (actor.client != nullptr && !actor.client->inbox.empty()) {
    const Bytes message = std::move(actor.client->inbox.front());
    actor.client->inbox.pop_front();
    ++figures.messages_received;
    // While ending, messages are still counted but no longer checked.
    if (!ending) receive(actor, message);
  }
  if (actor.client != nullptr && actor.client->disconnected) handle_disconnect(actor);
}

void World::handle_disconnect(Actor& actor) {
  // Once the server is going away, every drop is expected, so nothing is counted or failed.
  if (ending) {
    go_idle(actor);
    return;
  }
  switch (actor.stage) {
    case Stage::kConnecting:
      ++figures.failed_connects;
      // A refused connect fails only when the schedule held a slot certainly free.
      if (!actor.may_fail) report.fail(actor.id, "connect failed while a slot was free");
      break;
    case Stage::kLeaving:
      ++figures.leaves;
      // The pending entry is taken before go_idle, which clears the number and room it records.
      add_pending(actor, kLeftAllowance);
      break;
    default:
      report.fail(actor.id, "disconnected by the server");
      add_pending(actor, dead_allowance);
      break;
  }
  go_idle(actor);
}

void World::go_idle(Actor& actor) {
  // life grows here, so quiet_problem waives deliveries still owed to the former life.
  actor.client.reset();
  actor.stage = Stage::kIdle;
  actor.number = -1;
  actor.room = -1;
  ++actor.life;
  ++actor.epoch;
  // Replays sent without an echo may still have been kept by the server, so they stay in
  // replays_kept as orphans.
  orphan_replays += static_cast<std::uint64_t>(actor.unechoed_replays);
  actor.unechoed_replays = 0;
  actor.unechoed.clear();
  actor.room_data.clear();
  // Keys sort by sender first, so the range from (id, 0) up to (id+1, 0) holds all of this actor's
  // relays.
  const auto first = sent.lower_bound({actor.id, 0});
  const auto last = sent.lower_bound({actor.id + 1, 0});
  sent.erase(first, last);
}

void World::add_pending(const Actor& actor, std::chrono::seconds allowance) {
  const Clock::time_point now = Clock::now();
  // number and room are -1 for a client never numbered or in no room. The entry expires at now
  // plus allowance.
  pending.push_back({actor.number, actor.room, now + allowance});
}

void World::forget_pending(int number) {
  // Drops every entry with that number, cleared or not.
  std::erase_if(pending, [&](const Pending& gone) { return gone.number == number; });
}

void World::clear_pending(int number) {
  for (Pending& gone : pending)
    if (gone.number == number) gone.cleared = true;
}

int World::slots_taken() const {
  const auto live = std::count_if(actors.begin(), actors.end(),
                                  [](const Actor& actor) { return actor.stage != Stage::kIdle; });
  // Pending clients count as taken because the server may still hold their slot: 10 live and 2
  // pending give 12.
  return static_cast<int>(live + static_cast<long>(pending.size()));
}

void World::send(Actor& actor, const Bytes& message) {
  actor.client->send(message, SKELNET_CHANNEL_MAIN);
  flush(actor);
  ++figures.messages_sent;
}

void World::flush(Actor& actor) {
  // A 1.2 client sends at once; an ENet host sends what is queued when it is serviced. What
  // that service receives waits in the inbox for the next pass.
  if (!actor.speaks_1_2) actor.client->service();
}

bool World::all_disconnected() const {
  return std::none_of(actors.begin(), actors.end(), [](const Actor& actor) {
    // True when no client is past connecting.
    return actor.stage != Stage::kIdle && actor.stage != Stage::kConnecting;
  });
}

std::uint64_t World::replays_kept() const {
  std::uint64_t total = orphan_replays;
  // The server keeps at most NETWORK_REPLAYS_MAX of a room's actions, the first ones.
  for (const auto& room : kept_replays) {
    std::uint64_t in_room = 0;
    for (std::uint32_t count : room) in_room += count;
    // Each room is capped on its own. If the cap were 100, 150 echoed actions in one room would
    // add 100.
    total += std::min<std::uint64_t>(in_room, NETWORK_REPLAYS_MAX);
  }
  // Unechoed actions are added uncapped, since they may or may not have been kept.
  for (const Actor& actor : actors) total += static_cast<std::uint64_t>(actor.unechoed_replays);
  return total;
}

std::uint64_t World::level_bytes() const {
  std::uint64_t total = 0;
  for (std::size_t length : level_length) total += length;
  return total;
}

std::string World::quiet_problem(bool& lasting) {
  lasting = false;
  const Clock::time_point now = Clock::now();
  // Expired entries go first, so a client past its allowance no longer widens the accepted ranges.
  std::erase_if(pending, [&](const Pending& gone) { return gone.until <= now; });
  for (const Actor& actor : actors) {
    const std::string who = "client " + std::to_string(actor.id);
    // A client with a request out is work in flight, so lasting stays false.
    if (actor.stage != Stage::kIdle && actor.stage != Stage::kConnecting &&
        actor.stage != Stage::kSettled)
      return who + " still waits for an answer (stage " +
             std::to_string(static_cast<int>(actor.stage)) + ")";
    if (!actor.unechoed.empty())
      return who + " still waits for the echo of its relay " + std::to_string(actor.unechoed[0]);
  }
  // Missed deliveries are judged only after 30 ms of silence.
  if (now - last_message < kQuietGap) return "messages still arriving";
  // Without losses nothing is late once all is silent; with them a resend may still be due.
  lasting = lossless;
  for (const auto& [pair, list] : owed)
    if (!list.empty() && actors[static_cast<std::size_t>(pair.first)].life == list.front().life)
      return "client " + std::to_string(pair.first) + " has not received relay " +
             std::to_string(list.front().seq) + " of client " + std::to_string(pair.second);
  // From here a problem is one that only more messages can mend.
  lasting = true;
  for (const Actor& actor : actors) {
    if (actor.stage != Stage::kSettled) continue;
    // Population tables are checked only for clients in room 0; every settled client's view is
    // checked.
    std::string problem = actor.room == 0 ? population_problem(actor) : std::string();
    if (problem.empty()) problem = view_problem(actor);
    if (!problem.empty()) return "client " + std::to_string(actor.id) + ": " + problem;
  }
  return {};
}

void World::quiet_point() {
  ++figures.quiet_points;
  // Cleared entries last until here, so that tables sent before the clearing still match.
  std::erase_if(pending, [](const Pending& gone) { return gone.cleared; });
  // Owed and received records restart with each round.
  owed.clear();
  for (auto& row : received)
    for (auto& seqs : row) seqs.clear();
  for (const Actor& actor : actors)
    if (actor.stage == Stage::kSettled && actor.room == 0) ++figures.room_data_checked;
}

namespace {

std::string numbers_text(const std::set<int>& numbers) {
  std::string text = "{";
  // A space goes before every number but the first: {2 5 7}, or {} when empty.
  for (int number : numbers) text += (text.size() > 1 ? " " : "") + std::to_string(number);
  return text + "}";
}

}  // namespace

// The counts of the last population table against the clients known in each room, plus any of
// those gone from our side that the server may not have noticed yet.
std::string World::population_problem(const Actor& actor) const {
  // The table must have exactly the protocol length. Room r's count is byte 2 + r.
  if (actor.room_data.size() != SKELNET_ROOM_DATA_LENGTH) return "no population table";
  std::vector<int> live(NETWORK_ROOMS_MAX, 0), maybe(NETWORK_ROOMS_MAX, 0);
  for (const Actor& other : actors)
    if (other.stage == Stage::kSettled) ++live[static_cast<std::size_t>(other.room)];
  for (const Pending& gone : pending)
    if (gone.room >= 0) ++maybe[static_cast<std::size_t>(gone.room)];
  for (std::size_t r = 0; r < live.size(); ++r) {
    const int count = actor.room_data[2 + r];
    // The count may include any pending client of that room: 2 settled and 1 pending accept 2 or
    // 3.
    if (count < live[r] || count > live[r] + maybe[r])
      return "room " + std::to_string(r) + " counted " + std::to_string(count) + ", expected " +
             std::to_string(live[r]) + " to " + std::to_string(live[r] + maybe[r]);
  }
  return {};
}

// The members the client's own stream shows against the clients known in its room.
std::string World::view_problem(const Actor& actor) const {
  std::set<int> live, maybe, seen;
  for (const Actor& other : actors)
    if (other.stage == Stage::kSettled && other.room == actor.room) live.insert(other.number);
  for (const Pending& gone : pending)
    if (gone.room == actor.room) maybe.insert(gone.number);
  for (const auto& [number, tag] : actor.view.names()) seen.insert(number);
  const bool has_live = std::includes(seen.begin(), seen.end(), live.begin(), live.end());
  const bool only_known = std::all_of(seen.begin(), seen.end(), [&](int number) {
    return live.count(number) != 0 || maybe.count(number) != 0;
  });
  // Every live member must be seen and nothing beyond live or maybe. With live {2 5} and maybe
  // {7}, {2 5 7} passes, while {2} or {2 5 9} fails.
  if (has_live && only_known) return {};
  return "room " + std::to_string(actor.room) + " seen as " + numbers_text(seen) + ", known live " +
         numbers_text(live) + " and maybe " + numbers_text(maybe);
}
