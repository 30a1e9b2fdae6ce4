// A plain HTTP/1.0 GET on a loopback port, for tests that read what the server serves.

#ifndef TESTKIT_HTTP_GET_H_
#define TESTKIT_HTTP_GET_H_

#include <cstdint>
#include <string>

// The whole answer, status line and headers included; empty when nothing answered within about
// five seconds.
std::string http_get(std::uint16_t port, const std::string& path);

#endif  // TESTKIT_HTTP_GET_H_
