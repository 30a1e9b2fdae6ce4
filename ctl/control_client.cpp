/*
 * Implements skelvoctl's command line and one exchange with a server's control socket.
 * read_ctl_arguments checks the words against the server's command table and joins them into a
 * single line; ask_server connects to the Unix socket, sends that line with a newline and lets
 * read_answer gather the reply. read_answer collects body-prefixed lines until the first other
 * line, which ends the reply and carries a refusal when it starts with kRefused. One deadline
 * covers the whole wait for the answer.
 */
#include "ctl/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string_view>

#include "ops/control_protocol.h"

namespace {

bool is_clean_word(std::string_view word) {
  // Rejects empty words and any byte at or below space, or DEL: a space would split the word and a
  // newline would end the line early.
  if (word.empty()) return false;
  for (const char c : word)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// Reads errno at once, right after the failing call.
std::string system_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits for `events` on `fd` until `deadline`; false when it did not come.
bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so retries after EINTR never stretch the deadline;
    // under 1 ms left counts as expired.
    if (left.count() <= 0) return false;
    pollfd wait{fd, events, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads the answer's lines until its last; false when the connection ended or timed out first.
bool read_answer(int fd, std::chrono::steady_clock::time_point deadline, ControlReply* reply) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Complete lines already buffered are handled before reading more; a partial line waits in
    // `pending`.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind(kBodyPrefix, 0) == 0) {
        reply->body.push_back(line.substr(kBodyPrefix.size()));
      } else {
        // The closing line: a refusal when it starts with kRefused, otherwise the command was
        // carried out.
        if (line.rfind(kRefused, 0) == 0) reply->refusal = line.substr(kRefused.size());
        return true;
      }
    }
    if (!await(fd, POLLIN, deadline)) return false;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // 0 means the server closed before the closing line.
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string read_ctl_arguments(int argc, char** argv, CtlArguments* arguments) {
  // Skips the program name.
  std::vector<std::string_view> words(argv + 1, argv + argc);
  // --help counts only as the sole word.
  if (words.size() == 1 && words[0] == "--help") {
    arguments->help = true;
    return "";
  }
  // --socket is recognised only as the first word.
  if (words.size() >= 2 && words[0] == "--socket") {
    if (words[1].empty()) return "empty socket path";
    arguments->socket = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  bool json = false;
  // --json may stand anywhere among the rest; every copy is removed and it is sent once, at the
  // end.
  std::erase_if(words, [&](std::string_view word) {
    if (word != kJsonFlag) return false;
    json = true;
    return true;
  });
  if (words.empty()) return "no command";
  const ControlCommand* command = find_control_command(words[0]);
  if (command == nullptr) return "unknown command: " + std::string(words[0]);
  // The command word itself is not counted: "kick 3" has one argument.
  const int count = static_cast<int>(words.size()) - 1;
  if (count < command->least_arguments || count > command->most_arguments ||
      (json && !command->has_json))
    return "usage: skelvoctl " + std::string(command->usage);
  std::string line;
  for (const std::string_view word : words) {
    if (!is_clean_word(word)) return "argument with spaces or control characters";
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  arguments->line = json ? line + " " + std::string(kJsonFlag) : line;
  return "";
}

void print_ctl_usage(std::ostream& out) {
  out << "Usage: skelvoctl [--socket PATH] COMMAND [ARGUMENT...]\n"
         "Controls a running skelvoserv through its control socket (default "
      << kDefaultControlSocket << ").\nCommands:\n";
  for (const ControlCommand& command : kControlCommands) out << "  " << command.usage << '\n';
  out << "Exit status: 0 done, 1 server unreachable, 2 usage, 3 refused by the server.\n";
}

ControlReply ask_server(const std::string& socket_path, const std::string& line, int timeout_ms) {
  ControlReply reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of sun_path's size or longer leaves no room for the NUL copied below.
  if (socket_path.size() >= sizeof address.sun_path) {
    reply.failure = "socket path too long: " + socket_path;
    return reply;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.failure = system_failure("socket");
    return reply;
  }
  const std::string request = line + "\n";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.failure = system_failure("cannot connect to " + socket_path);
  } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(request.size())) {
    reply.failure = system_failure("cannot send");
  } else if (!read_answer(fd, deadline, &reply)) {
    reply.failure = "no answer from " + socket_path;
  } else {
    reply.reached = true;
  }
  // Closed on every path once the socket exists.
  close(fd);
  return reply;
}
