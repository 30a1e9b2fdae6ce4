// Bringing the benchmark's clients to where a workload starts: every client connected, and on
// the server also numbered, through the lobby and in one room that client 0 created.

#ifndef BENCH_JOIN_H_
#define BENCH_JOIN_H_

#include <string>

#include "bench/client_pool.h"

// The server: handshake, lobby, one room for everybody. Leaves the pool's handler set to one
// that only drains. On failure `error` says which step did not finish.
bool join_server_room(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                      std::string* error);

// The floor: connected is all there is; a client's number is its index.
bool join_floor(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                std::string* error);

// A burst: every client sends its CONNECT at once and, on the server, its welcome data as soon as
// the server's welcome arrives. Writes the seconds until the last client has its player number
// (on the floor: its connection) to `seconds`.
bool burst_server(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                  double* seconds, std::string* error);
bool burst_floor(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                 double* seconds, std::string* error);

#endif  // BENCH_JOIN_H_
