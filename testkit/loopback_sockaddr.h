// A port on 127.0.0.1 as the socket calls take it, for the tools' own sockets (client/client.h has
// the same for ENet).

#ifndef TESTKIT_LOOPBACK_SOCKADDR_H_
#define TESTKIT_LOOPBACK_SOCKADDR_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

// Port 0: any port, for bind().
inline sockaddr_in loopback_sockaddr(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

#endif  // TESTKIT_LOOPBACK_SOCKADDR_H_
