/*
 * Brings a pool of clients to where a workload starts, all through one shared handler that reads
 * the server's control messages. The handler answers each welcome at once, records each client's
 * player number and room in its BenchClient, and drains everything else. Each step sends, then
 * pumps the pool until a condition holds for every client or the deadline passes. The steps run in
 * order: connect, numbers, player data, lobby, then a room made by client 0. The floor has no
 * protocol, so its variants only connect. Each variant clears the handler when it succeeds.
 */
#include "bench/join.h"

#include <algorithm>
#include <cstdio>

#include "client/messages.h"
#include "net/protocol.h"

namespace {

void send(ClientPool& pool, int i, const Bytes& message) {
  pool.send(i, message.data(), message.size());
}

// Tracks the server's control messages; everything else is drained unread.
void handle_control(ClientPool& pool, int i, const std::uint8_t* data, std::size_t length) {
  // Incomplete messages are dropped whole, so a partial one never changes a client's number or
  // room.
  const Message message = decode(Bytes(data, data + length));
  if (!message.complete) return;
  if (message.code == SKELNET_WELCOME_DATA) {
    // The reply goes out from inside the handler, as soon as the welcome arrives. This is the
    // immediate answer that burst_server times.
    send(pool, i, welcome_data(NETWORK_PROTOCOL_VERSION, kClientVersion, 0));
  } else if (message.code == SKELNET_ASSIGN_NUMBER) {
    // A number of 0 or more is what enter_lobby and burst_server wait for.
    pool[i].number = message.player;
  } else if (message.code == SKELNET_ROOM_CHANGE) {
    // Room 0 is treated as the lobby below, and a room above 0 as the one client 0 created.
    pool[i].room = message.room;
  }
}

// Takes a plain function pointer, so only lambdas without captures fit. An empty pool passes.
bool everyone(ClientPool& pool, bool (*test)(const BenchClient&)) {
  for (int i = 0; i < pool.size(); ++i) {
    if (!test(pool[i])) return false;
  }
  return true;
}

void send_player_data(ClientPool& pool, int i) {
  // For example, i = 7 gives "bench007". snprintf truncates instead of overflowing the 16 bytes.
  char name[16];
  std::snprintf(name, sizeof name, "bench%03d", i);
  send(pool, i, player_data(pool[i].number, NETWORK_NO_ROOM, 0, name));
}

bool fail(std::string* error, const std::string& step) {
  *error = step + " did not finish";
  return false;
}

// Numbers come first because the player data sent next carries each client's number.
bool enter_lobby(ClientPool& pool, Clock::time_point deadline, std::string* error) {
  if (!pool.pump_until(
          [&] { return everyone(pool, [](const BenchClient& c) { return c.number >= 0; }); },
          deadline)) {
    return fail(error, "handshake (player numbers)");
  }
  for (int i = 0; i < pool.size(); ++i) send_player_data(pool, i);
  if (!pool.pump_until(
          [&] { return everyone(pool, [](const BenchClient& c) { return c.room == 0; }); },
          deadline)) {
    return fail(error, "entering the lobby");
  }
  return true;
}

bool gather_in_new_room(ClientPool& pool, Clock::time_point deadline, std::string* error) {
  // Only client 0 asks for a room, and its ROOM_CHANGE reply supplies the room's number.
  send(pool, 0, room_create(pool[0].number));
  if (!pool.pump_until([&] { return pool[0].room > 0; }, deadline)) {
    return fail(error, "room creation");
  }
  const int room = pool[0].room;
  // Starts at 1 because client 0 is already in the room.
  for (int i = 1; i < pool.size(); ++i) {
    send(pool, i, room_change(pool[i].number, room));
  }
  const auto in_room = [&] {
    for (int i = 0; i < pool.size(); ++i) {
      if (pool[i].room != room) return false;
    }
    return true;
  };
  // A single client whose change never lands makes this step fail at the deadline.
  if (!pool.pump_until(in_room, deadline)) return fail(error, "joining the room");
  return true;
}

}  // namespace

bool join_server_room(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                      std::string* error) {
  pool.set_handler([&pool](int i, const std::uint8_t* data, std::size_t length) {
    handle_control(pool, i, data, length);
  });
  if (!pool.connect_all(address, deadline)) return fail(error, "connecting");
  if (!enter_lobby(pool, deadline, error) || !gather_in_new_room(pool, deadline, error)) {
    return false;
  }
  // The lobby and the room are still being told about the last arrivals; let that pass.
  if (!pool.settle(std::chrono::milliseconds(100), deadline)) return fail(error, "settling");
  // Cleared only after settling, so the last control messages still update numbers and rooms.
  pool.set_handler(nullptr);
  // A client lost at any point fails the join, even after every step finished.
  return pool.lost_count() == 0 || fail(error, "staying connected");
}

bool join_floor(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                std::string* error) {
  pool.set_handler(nullptr);
  if (!pool.connect_all(address, deadline)) return fail(error, "connecting");
  // Without a handshake, each number is set to the client's index so that workloads can still tell
  // senders apart.
  for (int i = 0; i < pool.size(); ++i) pool[i].number = i;
  if (!pool.settle(std::chrono::milliseconds(100), deadline)) return fail(error, "settling");
  return true;
}

bool burst_server(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                  double* seconds, std::string* error) {
  pool.set_handler([&pool](int i, const std::uint8_t* data, std::size_t length) {
    handle_control(pool, i, data, length);
  });
  // The clock starts before connecting, so the figure includes ENet's connection setup as well as
  // the handshake.
  const auto begun = Clock::now();
  if (!pool.connect_all(address, deadline)) return fail(error, "connecting");
  if (!pool.pump_until(
          [&] { return everyone(pool, [](const BenchClient& c) { return c.number >= 0; }); },
          deadline)) {
    return fail(error, "handshake (player numbers)");
  }
  *seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  pool.set_handler(nullptr);
  return true;
}

bool burst_floor(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                 double* seconds, std::string* error) {
  pool.set_handler(nullptr);
  const auto begun = Clock::now();
  // On the floor only the connections are timed.
  if (!pool.connect_all(address, deadline)) return fail(error, "connecting");
  *seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return true;
}
