// The probe's command line and its exit statuses.

#ifndef PROBE_OPTIONS_H_
#define PROBE_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "client/messages.h"
#include "net/protocol.h"

// Exit statuses, one per way the probe can end; documented in its manual page.
enum ProbeExit : int {
  PROBE_OK = 0,
  PROBE_UNREACHABLE = 1,  // No connection within the time-out, or the host name unknown.
  PROBE_USAGE = 2,
  PROBE_TOO_OLD = 3,         // Refused by the server as too old.
  PROBE_TOO_NEW = 4,         // Refused by the server as too new.
  PROBE_PROTOCOL_ERROR = 5,  // Connected, but the server broke off, went quiet or spoke nonsense.
};

struct ProbeOptions {
  std::string host;
  std::uint16_t port = NETWORK_PORT;
  int join = -1;  // The room to move into; -1: stay in the lobby.
  bool create = false;
  std::optional<std::string> chat;
  bool watch = false;
  bool enet12 = false;
  std::string name = "skelvo-probe";
  std::uint32_t protocol_version = 1;
  std::uint32_t client_version = kClientVersion;
  std::uint32_t minimum_version = kClientVersion;
  int timeout_seconds = 5;
  bool help = false;
};

// Reads the arguments. On a usage error says what is wrong on `errors` and returns nothing.
std::optional<ProbeOptions> read_probe_options(int argc, char** argv, std::ostream& errors);

void print_probe_usage(std::ostream& out);

#endif  // PROBE_OPTIONS_H_
