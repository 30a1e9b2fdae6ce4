#include "testkit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "client/wait.h"

extern char** environ;

namespace {

std::vector<std::string> environment_without_display() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "DISPLAY=", 8) != 0) variables.emplace_back(*variable);
  return variables;
}

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Where the child's standard output and error go: pipe ends or the log file.
struct Streams {
  int out_write = -1;
  int err_write = -1;
};

// Between fork and exec: only calls that are safe in a child of a forked process.
[[noreturn]] void run_child(int terminal, Streams streams, char** argv, char** envp) {
  if (terminal >= 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, STDIN_FILENO);
  } else {
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
  }
  dup2(streams.out_write, STDOUT_FILENO);
  dup2(streams.err_write, STDERR_FILENO);
  // The abnormal ends that tests provoke on purpose leave no core files behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  execve(argv[0], argv, envp);
  _exit(127);
}

// Reads what the pipe holds without blocking; closes it at end of file.
void take(int& fd, std::string& into) {
  pollfd ready{fd, POLLIN, 0};
  while (fd >= 0 && poll(&ready, 1, 0) == 1) {
    char bytes[4096];
    const ssize_t count = read(fd, bytes, sizeof bytes);
    if (count <= 0) {
      close(fd);
      fd = -1;
      return;
    }
    into.append(bytes, static_cast<std::size_t>(count));
  }
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int log = -1;
  const bool logged = !options.log_path.empty();
  bool ready = true;
  if (logged) {
    log = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ready = log >= 0;
  } else {
    ready = pipe2(err_pipe, O_CLOEXEC) == 0;
  }
  if (ready && (!logged || options.capture_output)) ready = pipe2(out_pipe, O_CLOEXEC) == 0;
  if (!ready) {
    close_all({out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], log});
    return;
  }
  const Streams streams{out_pipe[1] >= 0 ? out_pipe[1] : log, logged ? log : err_pipe[1]};
  // Built before fork: the child may not allocate.
  std::vector<std::string> variables = environment_without_display();
  variables.insert(variables.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp = pointers_to(variables);
  std::vector<char*> args = pointers_to(argv);

  child = fork();
  if (child == 0) run_child(options.terminal, streams, args.data(), envp.data());
  close_all({out_pipe[1], err_pipe[1], log});
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  // Through syscall(): Debian 12's <sys/pidfd.h> is not usable from C++.
  if (child > 0) pid_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  close_all({out_fd, err_fd, pid_fd});
}

bool ChildProcess::running() {
  if (child <= 0 || reaped) return false;
  if (waitpid(child, &status, WNOHANG) == child) {
    reaped = true;
    // All it wrote is in the pipes now: taken at once, the last lines cannot be missed by a
    // caller that stops pumping when it sees the end.
    take(out_fd, out);
    take(err_fd, err);
  }
  return !reaped;
}

void ChildProcess::send_signal(int signal) const {
  if (child > 0 && !reaped) kill(child, signal);
}

void ChildProcess::pump(int wait_ms) {
  pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {reaped ? -1 : pid_fd, POLLIN, 0}};
  // With nothing left to watch, poll() would only sleep.
  if (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) poll(fds, 3, wait_ms);
  take(out_fd, out);
  take(err_fd, err);
  running();
}

std::string ChildProcess::read_line(int timeout_ms) {
  std::size_t newline = std::string::npos;
  wait_until(
      [&] {
        newline = out.find('\n', lines_taken);
        return newline != std::string::npos || out_fd < 0;
      },
      [this] { pump(1); }, std::chrono::milliseconds(timeout_ms));
  if (newline == std::string::npos) return {};
  std::string line = out.substr(lines_taken, newline - lines_taken);
  lines_taken = newline + 1;
  return line;
}

void ChildProcess::stop() {
  if (!running()) return;
  kill(child, SIGTERM);
  wait_until([this] { return !running(); }, [this] { pump(10); }, std::chrono::seconds(1));
  if (!running()) return;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  reaped = true;
}
