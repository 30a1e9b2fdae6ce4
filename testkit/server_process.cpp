#include "testkit/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// The sanitizer build starts slowly; the bound only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(20);

std::vector<std::string> environment_without_display() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "DISPLAY=", 8) != 0) variables.emplace_back(*variable);
  return variables;
}

// Between fork and exec: only calls that are safe in a child of a forked process.
[[noreturn]] void run_child(int terminal, int out, int err, char** argv, char** envp) {
  if (terminal >= 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, STDIN_FILENO);
  } else {
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
  }
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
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

}  // namespace

ServerProcess::ServerProcess(const char* binary, int terminal) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  // Built before fork: the child may not allocate.
  const std::vector<std::string> variables = environment_without_display();
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};

  pid = fork();
  if (pid == 0) run_child(terminal, out_pipe[1], err_pipe[1], argv, envp.data());
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  // Through syscall(): Debian 12's <sys/pidfd.h> is not usable from C++.
  if (pid > 0) pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

ServerProcess::~ServerProcess() {
  if (running()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (int fd : {out_fd, err_fd, pid_fd})
    if (fd >= 0) close(fd);
}

void ServerProcess::send_signal(int signal) const { kill(pid, signal); }

void ServerProcess::pump() {
  pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {running() ? pid_fd : -1, POLLIN, 0}};
  // With nothing left to watch, poll() would only sleep.
  if (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) poll(fds, 3, 1);
  take(out_fd, out);
  take(err_fd, err);
  if (running() && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
}

::testing::AssertionResult ServerProcess::wait_until(
    const std::vector<std::unique_ptr<EnetClient>>& clients, const std::function<bool()>& done,
    const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure()
             << "timed out waiting for " << what << "\nstdout: " << out << "\nstderr: " << err;
    for (const auto& client : clients) client->service();
    pump();
  }
  return ::testing::AssertionSuccess();
}
