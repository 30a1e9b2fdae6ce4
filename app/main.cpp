// skelvoserv: the dedicated Skelvo server. Runs one NetServer on UDP port 22934 until Escape is
// held, or SIGINT or SIGTERM arrives, then shuts down in order. --help and --version answer
// without opening anything.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <allegro.h>
#include <enet/enet.h>

#include "app/command_line.h"
#include "app/console.h"
#include "app/timer.h"
#include "app/wakeup.h"
#include "net/protocol.h"
#include "ops/agones_sdk.h"
#include "ops/metrics.h"
#include "server/net_server.h"

namespace {

constexpr std::uint32_t kPort = 22934;
constexpr char kTitle[] = "SkelvoServ, [ESC] to quit";
constexpr int kLongestWait = 10;  // Milliseconds.
constexpr std::uint32_t kFarewellMilliseconds = 2000;
constexpr char kBanner[] = "This is the dedicated Skelvo server. Press [ESC] to exit.";

// Each start orders its games differently.
std::uint32_t clock_seed() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The operator's side of the process: Allegro's keyboard where Allegro runs, and the terminal on
// standard input unless Allegro's keyboard reads it; SIGINT and SIGTERM in every case.
class Console {
 public:
  Console() {
    // allegro_init fails without a display or a Linux console, and Allegro's keyboard and timer
    // would then crash the process: without it we read the terminal and keep our own clock.
    allegro_up = allegro_init() == 0;
    if (allegro_up) {
      install_keyboard();
      set_window_title(kTitle);
    }
    // After Allegro, which installs handlers of its own for these signals, and before the
    // terminal is taken, so that a stop never leaves it raw.
    stop_on_signals();
    if (!allegro_reads_terminal()) terminal.emplace(STDIN_FILENO);
  }

  ~Console() {
    terminal.reset();
    if (allegro_up) allegro_exit();
  }

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool allegro() const { return allegro_up; }

  bool stop_wanted() {
    if (stop_requested()) return true;
    if (allegro_up && key[KEY_ESC] != 0) return true;
    return terminal && terminal->pressed();
  }

  // The pause between two event passes: until a datagram arrives, the clock ticks, a stop
  // signal comes or one of the services' `waits` is ready, and at most kLongestWait, for Escape
  // and for ENet's own resends and pings.
  void wait_for_next_pass(const NetServer& server, std::vector<pollfd>& waits) const {
    waits.push_back({server.socket(), POLLIN, 0});
    waits.push_back({wakeup_fd(), POLLIN, 0});
    // A pass that stopped at its bound left events behind: look, but do not wait.
    poll(waits.data(), waits.size(), server.has_pending_events() ? 0 : kLongestWait);
    wakeup_clear();
  }

 private:
  // Only the Linux console's keyboard driver reads the terminal. Under X, Allegro's keyboard
  // listens to a window, and as we open none it never sees a key.
  bool allegro_reads_terminal() const {
    return allegro_up && keyboard_driver != nullptr && keyboard_driver->id == KEYDRV_LINUX;
  }

  bool allegro_up = false;
  std::optional<TerminalEscape> terminal;  // Unless Allegro's keyboard reads the terminal.
};

void report_port_taken(int error) {
  std::cerr << "skelvoserv: cannot open UDP port " << kPort << ": " << std::strerror(error)
            << std::endl;
}

// What the environment asks of the process besides the game: empty members stay off.
struct Services {
  std::optional<std::uint16_t> agones_port;  // From AGONES_SDK_HTTP_PORT.
  std::string metrics;                       // From --metrics, checked.
};

int run_server(const Services& services) {
  int status = 0;
  std::unique_ptr<Metrics> metrics;
  if (!services.metrics.empty()) {
    std::string error;
    metrics = Metrics::serve(services.metrics, &error);
    if (!metrics) {
      std::cerr << "skelvoserv: cannot serve metrics on " << services.metrics << ": " << error
                << std::endl;
      return 1;
    }
  }
  wakeup_open();
  Console console;
  enet_initialize();
  timer_start(console.allegro());
  auto server = std::make_unique<NetServer>(true, kPort, NETWORK_UPDATES_PER_SECOND, &timer_ticks,
                                            std::cout, clock_seed());
  if (server->is_open()) {
    std::cout << kBanner << std::endl;
    std::optional<AgonesSdk> agones;
    if (services.agones_port) agones.emplace(*services.agones_port, std::cout);
    std::vector<pollfd> waits;
    while (!console.stop_wanted()) {
      const auto begun = std::chrono::steady_clock::now();
      server->calculate();
      const auto now = std::chrono::steady_clock::now();
      waits.clear();
      if (agones) {
        agones->after_pass(*server, now);
        agones->add_waits(waits);
      }
      if (metrics) {
        metrics->note_pass(std::chrono::duration<double>(now - begun).count());
        metrics->after_pass(*server, now);
      }
      console.wait_for_next_pass(*server, waits);
    }
    // Where the log is all an operator sees, as in a container's, it shows the stop was orderly.
    std::cout << "Stopping: every player is disconnected." << std::endl;
  } else {
    report_port_taken(server->open_error());
    status = 1;
  }
  // Long enough for ENet to resend a kick a few times to a client busy with a backlog.
  server->shut_down(kFarewellMilliseconds);
  server.reset();
  enet_deinitialize();
  timer_stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (read_command_line(argc, argv, &options, std::cerr)) {
    case Command::kHelp:
      print_usage(std::cout);
      return 0;
    case Command::kVersion:
      std::cout << "skelvoserv " << SKELVO_VERSION << '\n';
      return 0;
    case Command::kUsageError:
      print_usage(std::cerr);
      return 2;
    case Command::kRun:
      break;
  }
  Services services;
  if (!options.metrics.empty()) {
    if (!metrics_address(options.metrics)) {
      std::cerr << "skelvoserv: --metrics takes ADDRESS:PORT, an IPv4 address and a port: "
                << options.metrics << '\n';
      print_usage(std::cerr);
      return 2;
    }
    services.metrics = options.metrics;
  }
  // Agones always sets it in a game server's pod; a value that is no port is a broken pod.
  if (const char* port = std::getenv("AGONES_SDK_HTTP_PORT")) {
    services.agones_port = agones_sdk_port(port);
    if (!services.agones_port) {
      std::cerr << "skelvoserv: AGONES_SDK_HTTP_PORT is not a port number: " << port << '\n';
      return 2;
    }
  }
  return run_server(services);
}
END_OF_MAIN()
