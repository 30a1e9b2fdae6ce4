/*
 * Serves operator control connections from the main loop without blocking it. open() binds a Unix
 * socket with no access for others, after removing a socket file that no server answers on.
 * after_pass() accepts new connections, then serves each one and closes those it finishes. Each
 * connection alternates strictly: it reads to a whole line or the limit, answers into `out`, and
 * sends all of `out` before reading again.
 */
#include "ops/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "ops/control_commands.h"
#include "ops/control_protocol.h"

namespace {

// Zeroes the address so the path is NUL-padded; the path must be nonempty and leave room for its
// terminating NUL, which the copy includes.
bool fill_address(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A server that still answers at `path`.
bool someone_listens(const sockaddr_un& address) {
  // Connecting succeeds only while some process listens on the file; a file left by an exited
  // server refuses the connection.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return answered;
}

bool peer_may_control(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // SO_PEERCRED gives the peer's user as of its connect; if it cannot be read, the peer is
  // refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == geteuid();
}

std::string refusal_line(const std::string& reason) {
  return std::string(kRefused) + reason + "\n";
}

}  // namespace

ControlSocket::ControlSocket(BanKeeper& keeper, std::string version, Clock::time_point start)
    : keeper(keeper), version(std::move(version)), start(start) {}

ControlSocket::~ControlSocket() {
  for (const Connection& connection : connections) close(connection.fd);
  if (listener < 0) return;
  close(listener);
  unlink(path.c_str());
}

std::string ControlSocket::open(const std::string& where) {
  sockaddr_un address;
  if (!fill_address(where, &address)) return "control socket path too long or empty: " + where;
  struct stat old {};
  // lstat does not follow a symbolic link, so a link at the path counts as not a socket and is
  // left alone.
  if (lstat(where.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) return where + " exists and is not a socket";
    if (someone_listens(address)) return "another server listens at " + where;
    unlink(where.c_str());
  }
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::string("cannot create the control socket: ") + strerror(errno);
  // Created without any access for others, so that no moment exists in which they could connect.
  const mode_t old_mask = umask(0177);
  const bool bound =
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  umask(old_mask);
  if (!bound || listen(listener, static_cast<int>(kConnectionsMax)) != 0) {
    const std::string reason = strerror(errno);
    // Setting -1 keeps is_open() false and stops the destructor from closing or unlinking
    // anything.
    close(std::exchange(listener, -1));
    return "cannot listen at " + where + ": " + reason;
  }
  path = where;
  return "";
}

void ControlSocket::add_waits(std::vector<pollfd>& waits) const {
  if (listener < 0) return;
  waits.push_back({listener, POLLIN, 0});
  // A connection with pending output waits only for POLLOUT, since nothing is read from it until
  // that output is gone.
  for (const Connection& connection : connections)
    waits.push_back(
        {connection.fd, static_cast<short>(connection.out.empty() ? POLLIN : POLLOUT), 0});
}

void ControlSocket::after_pass(NetServer& server, Clock::time_point now) {
  if (listener < 0) return;
  accept_new(now);
  std::erase_if(connections, [&](Connection& connection) {
    if (serve(connection, server, now)) return false;
    close(connection.fd);
    return true;
  });
}

void ControlSocket::accept_new(Clock::time_point now) {
  for (;;) {
    // The listener is nonblocking, so this takes every waiting connection and stops at EAGAIN or
    // any other error.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Connection connection{fd, "", "", now, false};
    // A refused peer still joins the list, so its refusal is flushed before it closes.
    if (!peer_may_control(fd)) {
      connection.out = refusal_line("not permitted");
      connection.closing = true;
    } else if (connections.size() >= kConnectionsMax) {
      // The refusal fits any socket buffer; it is sent once and the connection dropped.
      const std::string busy = refusal_line("too many controllers");
      send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    connections.push_back(std::move(connection));
  }
}

bool ControlSocket::serve(Connection& connection, NetServer& server, Clock::time_point now) {
  char buffer[kControlLineMax];
  for (;;) {
    if (!flush(connection, now)) return false;
    // One line at a time: the next waits until the answer before it is sent, so one answer is
    // all a controller can have the server hold.
    if (!connection.out.empty() || connection.closing) break;
    // A newline, or kControlLineMax bytes without one, triggers an answer; each recv adds at most
    // kControlLineMax bytes to fewer than that, so `in` stays under twice the limit.
    if (connection.in.find('\n') != std::string::npos || connection.in.size() >= kControlLineMax) {
      answer_line(connection, server, now);
      continue;
    }
    const ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return false;
    }
    connection.last_progress = now;
    connection.in.append(buffer, static_cast<std::size_t>(got));
  }
  if (connection.closing && connection.out.empty()) return false;
  // Only sent or received bytes update last_progress, so a controller that waits quietly between
  // commands also goes after kIdleMax.
  return now - connection.last_progress < kIdleMax;
}

void ControlSocket::answer_line(Connection& connection, NetServer& server, Clock::time_point now) {
  const std::size_t end = connection.in.find('\n');
  // Example: a newline at index 255 makes a 256-byte line, which is just allowed; a newline at
  // index 256 or later, or none within 256 bytes, gets the line refused, and the connection closes
  // once the refusal is sent.
  if (end == std::string::npos || end + 1 > kControlLineMax) {
    connection.out = refusal_line("line too long");
    connection.closing = true;
    return;
  }
  std::string line = connection.in.substr(0, end);
  connection.in.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ControlContext context{server, keeper, version,
                         start,  now,    static_cast<std::int64_t>(std::time(nullptr))};
  const ControlAnswer answer = run_control_command(line, context);
  for (const std::string& body : answer.lines)
    connection.out += std::string(kBodyPrefix) + body + "\n";
  connection.out += answer.refusal.empty() ? std::string(kOk) + "\n" : refusal_line(answer.refusal);
}

bool ControlSocket::flush(Connection& connection, Clock::time_point now) {
  while (!connection.out.empty()) {
    const ssize_t sent = send(connection.fd, connection.out.data(), connection.out.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial send drops only the bytes that went. On EAGAIN the rest waits for the next
    // POLLOUT, while any other error reports the connection broken. MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    connection.out.erase(0, static_cast<std::size_t>(sent));
    connection.last_progress = now;
  }
  return true;
}
