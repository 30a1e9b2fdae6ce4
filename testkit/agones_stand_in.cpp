/*
 * One acceptor thread waits on the listener and the stop pipe and starts a serving thread for each
 * accepted connection. Each serving thread parses requests from its own buffer, records each one
 * under the mutex, then waits out the delay on the condition variable, so that destruction cuts
 * the wait short. The destructor sets stopping, shuts connections down and wakes every waiter
 * before joining.
 */
#include "testkit/agones_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "testkit/loopback_sockaddr.h"

namespace {

// The value of header `name` (lower case) in `head`; empty when absent.
std::string header(const std::string& head, const std::string& name) {
  // Starts after the first CRLF, skipping the request line. The head excludes its final blank
  // line, so the last field has no CRLF: end is npos, the field runs to the end, and the loop
  // stops.
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", line + 2);
    std::string field = head.substr(line + 2, end - line - 2);
    const std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string key = field.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return field.substr(field.find_first_not_of(' ', colon + 1));
    }
    line = end;
  }
  return {};
}

}  // namespace

AgonesStandIn::AgonesStandIn(std::uint16_t port, std::chrono::milliseconds delay,
                             std::function<bool()> witness)
    : delay(delay), witness(std::move(witness)) {
  // On any failure listener stays -1, so listening() reports false.
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback_sockaddr(port);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    listener = -1;
    return;
  }
  // With port 0 the kernel picked a port; getsockname tells which one.
  port_ = ntohs(address.sin_port);
  acceptor = std::thread([this] { accept_connections(); });
}

AgonesStandIn::~AgonesStandIn() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (int connection : connections) shutdown(connection, SHUT_RDWR);
  }
  stopping_changed.notify_all();
  // Wakes the acceptor's poll, which otherwise waits forever.
  if (stop_pipe[1] >= 0) (void)write(stop_pipe[1], "x", 1);
  // The acceptor is joined before servers is walked, because it adds to servers until it returns.
  if (acceptor.joinable()) acceptor.join();
  for (std::thread& server : servers) server.join();
  for (int connection : connections) close(connection);
  for (int fd : {listener, stop_pipe[0], stop_pipe[1]})
    if (fd >= 0) close(fd);
}

std::vector<SdkRequest> AgonesStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return recorded;
}

std::vector<SdkRequest> AgonesStandIn::requests_to(const std::string& method,
                                                   const std::string& path) const {
  std::vector<SdkRequest> matching;
  for (const SdkRequest& request : requests())
    if (request.method == method && request.path == path) matching.push_back(request);
  return matching;
}

void AgonesStandIn::accept_connections() {
  for (;;) {
    pollfd waits[] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    poll(waits, 2, -1);
    // The stop pipe wins even when a connection also waits.
    if (waits[1].revents != 0) return;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard<std::mutex> lock(mutex);
    // A connection accepted after the destructor shut the known ones down is closed here instead.
    if (stopping) {
      close(connection);
      return;
    }
    connections.push_back(connection);
    servers.emplace_back([this, connection] { serve(connection); });
  }
}

void AgonesStandIn::serve(int connection) {
  static const std::string kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::string pending;
  SdkRequest request;
  while (read_request(connection, pending, request)) {
    if (witness) request.witnessed = witness();
    std::unique_lock<std::mutex> lock(mutex);
    recorded.push_back(request);
    // True only when stopping: the request stays recorded but gets no answer. With a zero delay
    // the predicate is checked once and the answer goes out at once.
    if (stopping_changed.wait_for(lock, delay, [this] { return stopping; })) return;
    lock.unlock();
    if (send(connection, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
  }
}

bool AgonesStandIn::read_request(int connection, std::string& pending, SdkRequest& request) {
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = pending.substr(0, head_end);
      // Without a Content-Length the header value is empty, and strtoul gives 0, a request with no
      // body.
      const std::size_t body_length =
          std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
      if (pending.size() >= head_end + 4 + body_length) {
        const std::size_t space = head.find(' ');
        request.method = head.substr(0, space);
        // From "POST /ready HTTP/1.1", method is "POST" and path is "/ready".
        request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        request.body = pending.substr(head_end + 4, body_length);
        request.at = std::chrono::steady_clock::now();
        // Bytes past this request stay in pending for the next call.
        pending.erase(0, head_end + 4 + body_length);
        return true;
      }
    }
    char bytes[4096];
    const ssize_t count = recv(connection, bytes, sizeof bytes, 0);
    // After the destructor's shutdown, recv returns 0 and the serving thread ends.
    if (count <= 0) return false;
    pending.append(bytes, static_cast<std::size_t>(count));
  }
}
