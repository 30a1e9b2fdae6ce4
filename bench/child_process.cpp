/*
 * Starts a program with posix_spawn, sets up its standard streams through spawn file actions, and
 * keeps its pid in `child` so that running(), stop() and the destructor can reap it. Captured
 * output comes through a pipe. read_line() polls that pipe, splits what arrives into lines, and
 * keeps any partial line in `pending` between calls. running() and stop() share `child`: whichever
 * one reaps the program sets it to -1, and every later call then treats the program as gone.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                           bool capture_output) {
  int pipe_fds[2] = {-1, -1};
  // If the pipe cannot be made, the constructor returns with `child` still -1, so running() is
  // false and no output descriptor is open.
  if (capture_output && pipe(pipe_fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These descriptors are opened in the child only. The log file is truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (capture_output) {
    // The pipe's write end becomes the child's standard output, and both original pipe ends are
    // then closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else {
    // File actions run in order, so descriptor 2 is already the log file when it is copied onto 1.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the binary. A failed spawn
  // leaves `child` at -1.
  if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) {
    // The parent drops its write end, so read() returns 0 once the program has exited and closed
    // its standard output.
    close(pipe_fds[1]);
    output_fd = pipe_fds[0];
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (output_fd >= 0) close(output_fd);
}

bool ChildProcess::running() {
  if (child < 0) return false;
  int status = 0;
  // With WNOHANG a result of 0 means the program still runs. Any other result, reaped or error,
  // marks it gone so it is not waited for again.
  if (waitpid(child, &status, WNOHANG) == 0) return true;
  child = -1;
  return false;
}

std::string ChildProcess::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_fd >= 0) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    // The time left is recomputed on each loop, so several partial reads share one timeout. For
    // example, with 500 ms and a first chunk after 200 ms, the next poll waits at most 300 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{output_fd, POLLIN, 0};
    // A timeout, a poll error or end of input returns empty and keeps any partial line in
    // `pending`.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t got = read(output_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
  }
  return {};
}

void ChildProcess::stop() {
  if (child < 0) return;
  kill(child, SIGTERM);
  // 100 checks 10 ms apart give the program about a second after SIGTERM. If it exits, running()
  // reaps it and sets `child` to -1.
  for (int i = 0; i < 100 && running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (child < 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  child = -1;
}
