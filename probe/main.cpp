// skelvo-probe: checks a Skelvo server from anywhere, as a game client, and looks inside it.

#include <signal.h>

#include <atomic>
#include <iostream>

#include <enet/enet.h>

#include "probe/options.h"
#include "probe/session.h"

namespace {

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

void on_stop_signal(int) { stop.store(true); }

// Without SA_RESTART, so that the signal also cuts short the sleep on the socket.
void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_probe_options(argc, argv, std::cerr);
  if (!options) {
    print_probe_usage(std::cerr);
    return PROBE_USAGE;
  }
  if (options->help) {
    print_probe_usage(std::cout);
    return PROBE_OK;
  }
  // A watch ends on a signal and still leaves cleanly; a short run may just be cut off.
  if (options->watch) stop_on_signals();
  if (enet_initialize() != 0) {
    std::cerr << "skelvo-probe: cannot initialise ENet" << std::endl;
    return PROBE_UNREACHABLE;
  }
  const ProbeExit result = ProbeSession(*options, std::cout, std::cerr, stop).run();
  enet_deinitialize();
  return result;
}
