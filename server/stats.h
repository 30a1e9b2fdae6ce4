// What the server has done since it opened, counted where each fact happens. A value that
// NetServer keeps and hands out read-only; same thread as the server. Every figure only grows.

#ifndef SERVER_STATS_H_
#define SERVER_STATS_H_

#include <array>
#include <cstdint>

struct ServerStats {
  // Messages received, by their first byte, whether or not they were taken; bytes are whole
  // messages.
  std::array<std::uint64_t, 256> messages_in{};
  std::array<std::uint64_t, 256> bytes_in{};
  // Messages the server sent, by code: one for each message, however many players it went to;
  // the bytes count every copy, as they leave.
  std::array<std::uint64_t, 256> messages_out{};
  std::array<std::uint64_t, 256> bytes_out{};
  std::uint64_t deliveries = 0;  // Every copy sent, to one player each.

  std::uint64_t connections_accepted = 0;  // Connections the event pass saw, either dialect.
  // Refused at the version handshake.
  std::uint64_t refused_too_old = 0;
  std::uint64_t refused_too_new = 0;
  // A CONNECT that found every peer slot taken; a resend of the same attempt counts once.
  std::uint64_t refused_full = 0;
  std::uint64_t refused_banned = 0;  // A CONNECT from a banned address; resends count too.

  // Disconnected by the server's defences.
  std::uint64_t cut_off_flooding = 0;
  std::uint64_t cut_off_slow = 0;
  std::uint64_t cut_off_oversized = 0;

  std::uint64_t games_started = 0;
  std::uint64_t minimum_version_raises = 0;  // By clients, at the handshake.
};

#endif  // SERVER_STATS_H_
