/*
 * Two ways to put a server in front of the soak behind one ServerUnderTest interface:
 * ProgramServer runs the server binary as a child process on NETWORK_PORT and reads its output,
 * while InProcessServer runs a NetServer on its own thread on a free UDP port. The driver calls
 * start_problem() first, then pump() and health_problem() while the soak runs, and stop() at the
 * end with the World. stop() succeeds only once every client has seen its disconnection.
 */
#include "soak/server_under_test.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <thread>

#include "client/wait.h"
#include "server/net_server.h"
#include "testkit/child_process.h"
#include "testkit/proc_stats.h"
#include "testkit/setup.h"

namespace {

constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kStopBound = std::chrono::seconds(20);
// Below ENet's timeout of five seconds: a client that needs longer was not kicked, it gave up
// on a silent server.
constexpr auto kKickBound = std::chrono::seconds(4);
// pump() trims the output to this tail once it grows past twice the size, so trimming happens
// seldom.
constexpr std::size_t kOutputKept = 16 << 10;  // The log's tail, for failure reports.

class ProgramServer : public ServerUnderTest {
 public:
  explicit ProgramServer(const char* binary) : program(std::vector<std::string>{binary}) {}

  // The banner is taken to be the first complete line on stdout; the wait also ends if the program
  // exits first.
  std::string start_problem() override {
    if (!program.started()) return "the program did not start";
    // Only after the banner is the port surely ours.
    wait_until([&] { return program.out.find('\n') != std::string::npos || !program.running(); },
               [&] { program.pump(); }, kStartBound);
    if (program.out.find('\n') == std::string::npos)
      return "no banner (is port 22934 free?): " + program.err;
    return {};
  }

  std::uint16_t port() const override { return NETWORK_PORT; }

  void pump() override {
    const Clock::time_point now = Clock::now();
    // At most one read of the child per 10 ms, however often the driver calls pump().
    if (now - last_pump < std::chrono::milliseconds(10)) return;
    last_pump = now;
    program.pump();
    if (program.out.size() > 2 * kOutputKept)
      program.out.erase(0, program.out.size() - kOutputKept);
  }

  std::string health_problem() override {
    if (program.running()) return {};
    return "the program ended, status " + std::to_string(program.status) + ": " + program.err;
  }

  long resident_kib() const override { return resident_kib_of(program.pid()); }

  std::string stop(World& world) override {
    world.begin_end();
    program.send_signal(SIGTERM);
    const auto signalled = Clock::now();
    bool kicked_in_time = false;
    // Each round runs one World pass, so the clients can receive and answer the server's kicks.
    wait_until([&] { return !program.running() && world.all_disconnected(); },
               [&] {
                 world.pass(1);
                 program.pump();
                 // The flag is set in the first round in which every client is disconnected before
                 // kKickBound has run out; the process itself may end later.
                 if (world.all_disconnected() && Clock::now() < signalled + kKickBound)
                   kicked_in_time = true;
               },
               kStopBound);
    if (program.running()) return "the program did not end after SIGTERM";
    // Only a normal exit with status 0 passes; a death by signal fails here as well.
    if (!WIFEXITED(program.status) || WEXITSTATUS(program.status) != 0)
      return "the program ended with status " + std::to_string(program.status) + ": " + program.err;
    if (!kicked_in_time) return "some clients never saw their disconnection in time";
    return {};
  }

 private:
  ChildProcess program;
  Clock::time_point last_pump;
};

// The server's thread owns the NetServer between start and stop.
class InProcessServer : public ServerUnderTest {
 public:
  // ticks is handed over by address, so the NetServer sees the count that the runner thread
  // advances.
  InProcessServer()
      : own_port(free_udp_port()),
        server(std::make_unique<NetServer>(true, own_port, NETWORK_UPDATES_PER_SECOND, &ticks,
                                           silent)) {}

  ~InProcessServer() override { halt(); }

  std::string start_problem() override {
    if (!server->is_open()) return "cannot open the server on port " + std::to_string(own_port);
    runner = std::thread([this] { run(); });
    return {};
  }

  std::uint16_t port() const override { return own_port; }

  std::string stop(World& world) override {
    world.begin_end();
    // As the program does: the server waits for the clients' answers to its kicks and resends
    // them meanwhile, so that even through the lossy proxy every client sees its own.
    farewell_ms = NetServer::farewell_milliseconds;
    // farewell_ms is stored before stopping, so run() reads the new value when its loop ends.
    stopping = true;
    // Bounded by kKickBound rather than kStopBound: the clients must see their kicks within it.
    wait_until([&] { return shut && world.all_disconnected(); }, [&] { world.pass(1); },
               kKickBound);
    halt();
    if (!world.all_disconnected()) return "some clients never saw their disconnection";
    return {};
  }

 private:
  void run() {
    const auto tick = std::chrono::microseconds(1000000 / NETWORK_UPDATES_PER_SECOND);
    Clock::time_point next_tick = Clock::now() + tick;
    while (!stopping) {
      pollfd wait{server->socket(), POLLIN, 0};
      // Wakes on an incoming datagram or after at most 1 ms, so calculate() runs often even on a
      // quiet socket.
      poll(&wait, 1, 1);
      server->calculate();
      // Catches up: if the loop fell three tick periods behind, ticks grows by three and next_tick
      // moves past the present.
      for (; Clock::now() >= next_tick; next_tick += tick) ++ticks;
    }
    server->shut_down(farewell_ms);
    // Set only after shut_down() returns, and stop() waits for it.
    shut = true;
  }

  void halt() {
    // The thread is joined before server.reset(), so the NetServer is never destroyed while run()
    // still uses it.
    stopping = true;
    if (runner.joinable()) runner.join();
    server.reset();
  }

  // An ostream with no buffer discards everything written to it.
  std::ostream silent{nullptr};  // The log would only grow.
  std::atomic<std::uint32_t> ticks{0};
  std::uint16_t own_port;
  std::unique_ptr<NetServer> server;
  std::thread runner;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> farewell_ms{0};  // Without stop(), nobody would answer.
  std::atomic<bool> shut{false};
};

}  // namespace

std::unique_ptr<ServerUnderTest> program_server(const char* binary) {
  return std::make_unique<ProgramServer>(binary);
}

std::unique_ptr<ServerUnderTest> in_process_server() { return std::make_unique<InProcessServer>(); }
