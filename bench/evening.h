// A busy evening on one server, for sizing a fleet: every player slot taken by an honest player
// at the game's rates. Most players sit at tables, rooms of 2 to 8 that play one game after
// another (a level now and then, ready, start, replay actions, the server's update notifications
// at 5 Hz, the end); the rest chat in the lobby; players leave and come back. A pair in a room of
// its own bounces chat lines meanwhile and measures their round trip. The server is read from
// /proc around the run.

#ifndef BENCH_EVENING_H_
#define BENCH_EVENING_H_

#include <sys/types.h>

#include <string>

#include <enet/enet.h>

#include "bench/client_pool.h"

struct EveningPlan {
  int players = 127;     // The pair included.
  double seconds = 60;   // Measured, after everyone has arrived.
  double game_min = 10;  // Length of a game, seconds.
  double game_max = 25;
  unsigned seed = 20091101;
};

struct EveningFigures {
  double cpu_share = 0;  // The server's CPU time over the run / the run's wall time.
  long rss_kib = 0;      // Peak resident memory of the server during the run.
  double p50_ms = 0;     // The pair's round trip: a chat line until both have it.
  double p99_ms = 0;
  double max_ms = 0;
  int games = 0;                   // Games started, every table counted.
  int comebacks = 0;               // Players who left and connected again.
  double messages_per_second = 0;  // Received by all the players together.
};

// Plays the evening against the server at `address`, whose process is `server`. Requires:
// enet_initialize() has succeeded; the server is fresh.
bool run_evening(const ENetAddress& address, pid_t server, const EveningPlan& plan,
                 Clock::time_point deadline, EveningFigures* out, std::string* error);

#endif  // BENCH_EVENING_H_
