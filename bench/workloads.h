// The workloads, each run by the pool's clients once they stand in one room of the relay under
// test. They measure what the clients see; the caller reads the relay process around them.

#ifndef BENCH_WORKLOADS_H_
#define BENCH_WORKLOADS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "bench/client_pool.h"

// Time from sending a chat line until the last client of the room has its copy.
struct RttFigures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

// The clients send `lines` 64-byte chat lines in turn, one at a time, after a few unmeasured
// ones, each client within the server's flood limits.
bool run_rtt(ClientPool& pool, int lines, Clock::time_point deadline, RttFigures* out,
             std::string* error);

// The most deliveries a second that `senders` clients in one room may cause between them.
double fanout_pace(int senders);

struct FanoutFigures {
  std::uint64_t deliveries = 0;  // Messages received, all clients together.
  double seconds = 0;            // From the first send to the last delivery.
};

// Every client sends its share of `messages` replay actions, round robin, with at most
// `in_flight` messages not yet received by every client and each client within the server's
// flood limits. `sample` runs about every 10 ms.
bool run_fanout(ClientPool& pool, std::uint64_t messages, int in_flight,
                const std::function<void()>& sample, Clock::time_point deadline, FanoutFigures* out,
                std::string* error);

// The clients stay connected and silent for `length`, draining what comes.
bool run_idle(ClientPool& pool, Clock::duration length, std::string* error);

#endif  // BENCH_WORKLOADS_H_
