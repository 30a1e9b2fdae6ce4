#include "testkit/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/loopback_sockaddr.h"

std::string http_get(std::uint16_t port, const std::string& path) {
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_sockaddr(port);
  std::string answer;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // A failed connect or a short send leaves the answer empty. MSG_NOSIGNAL turns a peer that has
  // gone into an error return rather than SIGPIPE.
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // HTTP/1.0: the server closes the connection after its answer.
    for (pollfd ready{connection, POLLIN, 0}; poll(&ready, 1, 5000) == 1;) {
      char bytes[4096];
      const ssize_t count = recv(connection, bytes, sizeof bytes, 0);
      // Zero means the server closed the connection, which ends an HTTP/1.0 answer.
      if (count <= 0) break;
      answer.append(bytes, static_cast<std::size_t>(count));
    }
  }
  close(connection);
  return answer;
}
