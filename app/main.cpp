// skelvoserv: the dedicated Skelvo server. Runs one NetServer on UDP port 22934 until Escape is
// held, or SIGINT or SIGTERM arrives, then shuts down in order. --help and --version answer
// without opening anything.

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <allegro.h>
#include <enet/enet.h>

#include "app/command_line.h"
#include "app/console.h"
#include "app/timer.h"
#include "app/wakeup.h"
#include "net/protocol.h"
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

  // The pause between two event passes: until a datagram arrives, the clock ticks or a stop
  // signal comes, and at most kLongestWait, for Escape and for ENet's own resends and pings.
  void wait_for_next_pass(const NetServer& server) const {
    pollfd waits[] = {{server.socket(), POLLIN, 0}, {wakeup_fd(), POLLIN, 0}};
    // A pass that stopped at its bound left events behind: look, but do not wait.
    poll(waits, 2, server.has_pending_events() ? 0 : kLongestWait);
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

int run_server() {
  int status = 0;
  wakeup_open();
  Console console;
  enet_initialize();
  timer_start(console.allegro());
  auto server = std::make_unique<NetServer>(true, kPort, NETWORK_UPDATES_PER_SECOND, &timer_ticks,
                                            std::cout, clock_seed());
  const std::string failure = server->cannot_serve();
  if (failure.empty()) {
    std::cout << kBanner << std::endl;
    while (!console.stop_wanted()) {
      server->calculate();
      console.wait_for_next_pass(*server);
    }
  } else {
    std::cerr << "skelvoserv: " << failure << std::endl;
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
  switch (read_command_line(argc, argv, std::cerr)) {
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
  return run_server();
}
END_OF_MAIN()
