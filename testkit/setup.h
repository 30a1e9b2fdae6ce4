// What every test and tool on loopback needs first: ENet initialised, and a free port.

#ifndef TESTKIT_SETUP_H_
#define TESTKIT_SETUP_H_

#include <cstdint>

// Initialises ENet once for the whole process, whoever asks first; true when it is ready.
bool enet_ready();

// A UDP port of 127.0.0.1 that was free a moment ago; another process may take it before the
// caller binds it, so callers try again with a new one. 0 when no socket could be made.
std::uint16_t free_udp_port();
// The same for TCP.
std::uint16_t free_tcp_port();

#endif  // TESTKIT_SETUP_H_
