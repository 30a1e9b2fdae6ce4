// The real program, end to end: started as a child process on its fixed port, talked to by real
// ENet clients, stopped by Escape on its terminal or by signals. Every wait is bounded by wall
// time and pumps the clients and the child's output meanwhile.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "tests/loopback.h"

extern char** environ;

namespace {

constexpr std::uint16_t kPort = 22934;
constexpr char kBanner[] = "This is the dedicated Skelvo server. Press [ESC] to exit.\n";
// The sanitizer build starts slowly; the bound only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(20);

const Bytes kConnectWelcome = {2, 127, 0x77, 0xC0, 0x96, 0x54};

// The environment minus DISPLAY, so that the program runs without Allegro as it does on a
// server, whatever the machine running the tests has.
std::vector<std::string> environment_without_display() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "DISPLAY=", 8) != 0) variables.emplace_back(*variable);
  return variables;
}

// skelvoserv as a child: standard output and error on pipes; standard input either /dev/null
// or a pseudo-terminal that becomes its controlling terminal, as in an ssh session.
class ServerProcess {
 public:
  explicit ServerProcess(int terminal) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    const std::vector<std::string> variables = environment_without_display();
    std::vector<char*> envp;
    for (const std::string& variable : variables)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SKELVOSERV_BINARY), nullptr};

    pid = fork();
    if (pid == 0) run_child(terminal, out_pipe[1], err_pipe[1], argv, envp.data());
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    // Through syscall(): Debian 12's <sys/pidfd.h> is not usable from C++.
    if (pid > 0) pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }

  ~ServerProcess() {
    if (running()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {out_fd, err_fd, pid_fd})
      if (fd >= 0) close(fd);
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid > 0; }
  bool running() const { return pid > 0 && !reaped; }
  void send_signal(int signal) const { kill(pid, signal); }

  // Takes in whatever the child wrote, waiting at most `wait` for something to happen.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {reaped ? -1 : pid_fd, POLLIN, 0}};
    if (out_fd < 0 && err_fd < 0 && (reaped || pid_fd < 0)) return;
    poll(fds, 3, static_cast<int>(wait.count()));
    take(out_fd, out);
    take(err_fd, err);
    if (running() && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }

  std::string out;  // Everything read from standard output so far.
  std::string err;  // Everything read from standard error so far.
  int status = 0;   // From waitpid, once the child has ended.

 private:
  [[noreturn]] static void run_child(int terminal, int out, int err, char** argv, char** envp) {
    if (terminal >= 0) {
      setsid();
      ioctl(terminal, TIOCSCTTY, 0);
      dup2(terminal, STDIN_FILENO);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
    }
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execve(argv[0], argv, envp);
    _exit(127);
  }

  // Reads what the pipe holds without blocking; closes it at end of file.
  static void take(int& fd, std::string& into) {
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

  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int pid_fd = -1;  // Readable once the child has ended.
  bool reaped = false;
};

struct EnetOnce {
  EnetOnce() { enet_initialize(); }
};

class SkelvoservBinary : public ::testing::Test {
 protected:
  SkelvoservBinary() { static EnetOnce enet_once; }

  // Starts the program; `terminal` becomes its standard input when given.
  void start(int terminal = -1) {
    server = std::make_unique<ServerProcess>(terminal);
    ASSERT_TRUE(server->started());
  }

  // Pumps the clients and the child until `done` holds or the bound runs out.
  ::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                        const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure()
               << "timed out waiting for " << what << "\nstdout: " << server->out
               << "\nstderr: " << server->err;
      for (auto& client : clients) client->service();
      server->pump(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult wait_for_banner() {
    return wait_until([&] { return server->out.find('\n') != std::string::npos; }, "the banner");
  }

  ::testing::AssertionResult wait_for_exit() {
    return wait_until([&] { return !server->running(); }, "the program to end");
  }

  bool logged(const std::string& line) const {
    return server->out.find("\n" + line + "\n") != std::string::npos;
  }

  // A client whose connection completed and whose connect-time welcome has arrived.
  TestClient& connect() {
    clients.push_back(std::make_unique<TestClient>(kPort));
    TestClient& client = *clients.back();
    EXPECT_TRUE(
        wait_until([&] { return client.connected && !client.inbox.empty(); }, "the welcome"));
    return client;
  }

  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_F(SkelvoservBinary, GreetsAClientAndLogsTheConnection) {
  start();
  ASSERT_TRUE(wait_for_banner());
  EXPECT_EQ(server->out, kBanner);

  TestClient& client = connect();
  ASSERT_FALSE(client.inbox.empty());
  EXPECT_EQ(client.inbox.front(), kConnectWelcome);
  EXPECT_TRUE(wait_until([&] { return logged("0: connect"); }, "the log line"));

  server->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_exit());
}

TEST_F(SkelvoservBinary, StopSignalsKickEveryClientAndExitCleanly) {
  const int signals[] = {SIGTERM, SIGINT};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    clients.clear();
    start();
    ASSERT_TRUE(wait_for_banner());
    connect();
    connect();
    ASSERT_TRUE(wait_until([&] { return logged("1: connect"); }, "both connections"));

    server->send_signal(signal);
    ASSERT_TRUE(wait_until(
        [&] { return !server->running() && clients[0]->disconnected && clients[1]->disconnected; },
        "the kicks and the end"));
    ASSERT_TRUE(WIFEXITED(server->status));
    EXPECT_EQ(WEXITSTATUS(server->status), 0);
    EXPECT_EQ(server->err, "");
  }
}

TEST_F(SkelvoservBinary, PortTakenIsReportedAndEndsWithStatusOne) {
  // Hold the port the way the server wants it: any address. If something else holds it
  // already, the port is taken all the same.
  const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const int bound = bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ASSERT_TRUE(bound == 0 || errno == EADDRINUSE) << std::strerror(errno);

  start();
  const bool ended = wait_for_exit();
  close(blocker);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(server->status));
  EXPECT_EQ(WEXITSTATUS(server->status), 1);
  EXPECT_EQ(server->out, "");
  EXPECT_EQ(server->err, std::string("skelvoserv: cannot open UDP port 22934: ") +
                             std::strerror(EADDRINUSE) + "\n");
}

// Keys typed on the program's own terminal, as an operator in an ssh session types them.
TEST_F(SkelvoservBinary, KeysOnItsTerminalStopItAndTheTerminalIsRestored) {
  struct Case {
    const char* name;
    const char* keys;
    bool clean_exit;  // Status 0; otherwise killed by SIGQUIT.
  };
  const Case cases[] = {
      {"Escape", "\x1b", true},
      {"Ctrl-C", "\x03", true},
      {"Ctrl-\\, an abnormal end", "\x1c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    start(slave);
    ASSERT_TRUE(wait_for_banner());
    // The terminal is taken before the banner is written.
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(during.c_lflag & ISIG, 0u);

    ASSERT_EQ(write(master, c.keys, 1), 1);
    ASSERT_TRUE(wait_for_exit());
    if (c.clean_exit) {
      ASSERT_TRUE(WIFEXITED(server->status));
      EXPECT_EQ(WEXITSTATUS(server->status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(server->status));
      EXPECT_EQ(WTERMSIG(server->status), SIGQUIT);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(master);
    close(slave);
  }
}

}  // namespace
