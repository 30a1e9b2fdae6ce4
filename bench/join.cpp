#include "bench/join.h"

#include <algorithm>
#include <cstdio>

#include "net/byte_order.h"
#include "net/protocol.h"

namespace {

// What a current game client announces in its welcome data.
constexpr std::uint32_t kClientVersion = 2009110100;
constexpr std::size_t kWelcomeLength = 14;
constexpr std::size_t kPlayerDataLength = 39;
constexpr std::size_t kNameOffset = 6;
constexpr std::uint8_t kNoRoom = 255;

// Tracks the server's control messages; everything else is drained unread.
void handle_control(ClientPool& pool, int i, const std::uint8_t* data, std::size_t length) {
  if (length >= 6 && data[0] == SKELNET_WELCOME_DATA) {
    std::uint8_t welcome[kWelcomeLength] = {SKELNET_WELCOME_DATA, 0};
    put_u32(welcome + 2, NETWORK_PROTOCOL_VERSION);
    put_u32(welcome + 6, kClientVersion);
    put_u32(welcome + 10, 0);
    pool.send(i, welcome, sizeof welcome);
  } else if (length >= 3 && data[0] == SKELNET_ASSIGN_NUMBER) {
    pool[i].number = data[2];
  } else if (length >= 3 && data[0] == SKELNET_ROOM_CHANGE) {
    pool[i].room = data[2];
  }
}

bool everyone(ClientPool& pool, bool (*test)(const BenchClient&)) {
  for (int i = 0; i < pool.size(); ++i) {
    if (!test(pool[i])) return false;
  }
  return true;
}

void send_player_data(ClientPool& pool, int i) {
  std::uint8_t record[kPlayerDataLength] = {};
  record[0] = SKELNET_PLAYER_DATA;
  record[1] = static_cast<std::uint8_t>(pool[i].number);
  record[2] = kNoRoom;
  std::snprintf(reinterpret_cast<char*>(record + kNameOffset), kPlayerDataLength - kNameOffset,
                "bench%03d", i);
  pool.send(i, record, sizeof record);
}

bool fail(std::string* error, const std::string& step) {
  *error = step + " did not finish";
  return false;
}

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
  const std::uint8_t create[2] = {SKELNET_ROOM_CREATE, static_cast<std::uint8_t>(pool[0].number)};
  pool.send(0, create, sizeof create);
  if (!pool.pump_until([&] { return pool[0].room > 0; }, deadline)) {
    return fail(error, "room creation");
  }
  const int room = pool[0].room;
  for (int i = 1; i < pool.size(); ++i) {
    const std::uint8_t change[3] = {SKELNET_ROOM_CHANGE, static_cast<std::uint8_t>(pool[i].number),
                                    static_cast<std::uint8_t>(room)};
    pool.send(i, change, sizeof change);
  }
  const auto in_room = [&] {
    for (int i = 0; i < pool.size(); ++i) {
      if (pool[i].room != room) return false;
    }
    return true;
  };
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
  pool.set_handler(nullptr);
  return pool.lost_count() == 0 || fail(error, "staying connected");
}

bool join_floor(ClientPool& pool, const ENetAddress& address, Clock::time_point deadline,
                std::string* error) {
  pool.set_handler(nullptr);
  if (!pool.connect_all(address, deadline)) return fail(error, "connecting");
  for (int i = 0; i < pool.size(); ++i) pool[i].number = i;
  if (!pool.settle(std::chrono::milliseconds(100), deadline)) return fail(error, "settling");
  return true;
}
