/*
 * Reads figures about a process from /proc: CPU seconds from stat, resident memory from status,
 * and UDP receive drops from /proc/net/udp. Each reader returns -1 when it finds nothing. For
 * drops, -1 means no socket is bound to the ports, and callers use that as a test for a free port.
 */
#include "bench/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may hold blanks; the fields after it are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips ") ", so the first field read is state, field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // utime and stime are in clock ticks. For example, 250 ticks at 100 per second gives 2.5
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    // Skips the rest of the line, so the next key is read from the start of the following line.
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

long udp_drops_on_port(std::uint16_t port) {
  return udp_drops_on_ports(std::vector<std::uint16_t>{port});
}

long udp_drops_on_ports(const std::vector<std::uint16_t>& ports) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column names
  long drops = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port follows the colon in hexadecimal.
    const auto port = std::stoul(local.substr(colon + 1), nullptr, 16);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    // Drops is the last column.
    const auto last = line.find_last_not_of(" \n");
    const auto start = line.find_last_of(' ', last) + 1;
    // drops becomes 0 at the first match, so 0 means bound without drops and -1 means nothing
    // bound. Drops from several matching sockets are summed.
    drops = (drops < 0 ? 0 : drops) + std::stol(line.substr(start, last - start + 1));
  }
  return drops;
}
