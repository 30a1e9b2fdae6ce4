// skelvoserv: the dedicated Skelvo server. Runs one NetServer on UDP port 22934, with the control
// socket and systemd's notifications, until Escape is held, or SIGINT or SIGTERM arrives, then
// shuts down in order. --help and --version answer without opening anything.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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
#include "net/enet_version.h"
#include "net/protocol.h"
#include "ops/agones_sdk.h"
#include "ops/ban_file.h"
#include "ops/control_socket.h"
#include "ops/systemd_notify.h"
#include "server/net_server.h"

namespace {

constexpr char kTitle[] = "SkelvoServ, [ESC] to quit";
constexpr int kLongestWait = 10;  // Milliseconds.
constexpr char kBanner[] = "This is the dedicated Skelvo server. Press [ESC] to exit.";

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

  // The pause between two event passes: until a datagram arrives, the clock ticks or a stop
  // signal comes, and at most kLongestWait, for Escape and for ENet's own resends and pings.
  // The services' own descriptors in `waits` count as well.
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

// A build runs only with the ENet release it was compiled for; another would be misread.
bool enet_release_usable() {
  const ENetVersion linked = enet_linked_version();
  if (enet_version_is_usable(linked)) return true;
  std::cerr << "skelvoserv: cannot run with ENet " << ENET_VERSION_GET_MAJOR(linked) << '.'
            << ENET_VERSION_GET_MINOR(linked) << '.' << ENET_VERSION_GET_PATCH(linked)
            << ": built for ENet " << ENET_VERSION_MAJOR << '.' << ENET_VERSION_MINOR << '.'
            << ENET_VERSION_PATCH << " only" << std::endl;
  return false;
}

// The first of the directories systemd names in `variable` (a list separated by colons), or "".
std::string systemd_directory(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return "";
  const std::string all = value;
  return all.substr(0, all.find(':'));
}

// Fills in what the unit's environment gives where the command line is silent.
Options with_defaults(Options options) {
  if (options.control.empty()) {
    const std::string runtime = systemd_directory("RUNTIME_DIRECTORY");
    if (!runtime.empty()) options.control = runtime + "/control";
  }
  if (options.state.empty()) options.state = systemd_directory("STATE_DIRECTORY");
  return options;
}

int run_server(const Options& options, std::optional<std::uint16_t> agones_port) {
  int status = 0;
  BanKeeper keeper(options.state);
  BanList bans;
  // Rather no start than one without the bans the operator set.
  if (!keeper.load(&bans, std::cerr)) return 1;
  const auto start = std::chrono::steady_clock::now();
  ControlSocket control(keeper, SKELVO_VERSION, start);
  SystemdNotify notify;
  wakeup_open();
  Console console;
  enet_initialize();
  timer_start(console.allegro());
  // No seed: the games' orders cannot be foretold from outside.
  auto server = std::make_unique<NetServer>(true, NETWORK_PORT, NETWORK_UPDATES_PER_SECOND,
                                            &timer_ticks, std::cout);
  server->bans() = bans;
  const std::string control_failed = options.control.empty() ? "" : control.open(options.control);
  const std::string serve_failed = server->cannot_serve();
  if (!serve_failed.empty()) {
    std::cerr << "skelvoserv: " << serve_failed << std::endl;
    status = 1;
  } else if (!control_failed.empty()) {
    std::cerr << "skelvoserv: " << control_failed << std::endl;
    status = 1;
  } else {
    std::cout << kBanner << std::endl;
    if (!keeper.persistent()) std::cout << "Bans are kept in memory only." << std::endl;
    notify.ready();
    std::optional<AgonesSdk> agones;
    if (agones_port) agones.emplace(*agones_port, std::cout);
    std::vector<pollfd> waits;
    while (!console.stop_wanted()) {
      server->calculate();
      const auto now = std::chrono::steady_clock::now();
      control.after_pass(*server, now);
      keeper.after_pass(*server, std::time(nullptr), std::cout);
      notify.after_pass(*server, now);
      waits.clear();
      control.add_waits(waits);
      if (agones) {
        agones->after_pass(*server, now);
        agones->add_waits(waits);
      }
      console.wait_for_next_pass(*server, waits);
    }
    notify.stopping();
  }
  server->shut_down(NetServer::farewell_milliseconds);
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
  if (!enet_release_usable()) return 1;
  // Agones always sets it in a game server's pod; a value that is no port is a broken pod.
  std::optional<std::uint16_t> agones_port;
  if (const char* port = std::getenv("AGONES_SDK_HTTP_PORT")) {
    agones_port = agones_sdk_port(port);
    if (!agones_port) {
      std::cerr << "skelvoserv: AGONES_SDK_HTTP_PORT is not a port number: " << port << '\n';
      return 2;
    }
  }
  return run_server(with_defaults(options), agones_port);
}
END_OF_MAIN()
