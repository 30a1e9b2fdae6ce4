#include "ops/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

SystemdNotify::SystemdNotify() {
  std::uint64_t usec = 0;
  // Checks WATCHDOG_PID too: a watchdog meant for a parent is not ours to feed.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog = std::chrono::microseconds(usec);
}

void SystemdNotify::ready() { sd_notify(0, "READY=1"); }

void SystemdNotify::after_pass(const NetServer& server, Clock::time_point now) {
  if (watchdog.count() > 0 && now - last_watchdog >= watchdog / 2) {
    last_watchdog = now;
    sd_notify(0, "WATCHDOG=1");
  }
  if (now - last_status < kStatusInterval) return;
  // Looked at once a second, changed or not: the line walks every slot, and a pass can be
  // microseconds.
  last_status = now;
  const int players = server.players_of_dialect(false) + server.players_of_dialect(true);
  std::string fresh = std::to_string(players) + " players, " +
                      std::to_string(server.rooms_in_use()) + " rooms in use, " +
                      std::to_string(server.games_running()) + " games running";
  if (fresh == status) return;
  status = std::move(fresh);
  sd_notify(0, ("STATUS=" + status).c_str());
}

void SystemdNotify::stopping() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }
