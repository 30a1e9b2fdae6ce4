#include "testkit/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Columns of /proc/net/udp: sl local rem st queues timer retransmits uid timeout inode ref
// pointer drops.
constexpr int kInodeColumn = 9;
constexpr int kDropsColumn = 12;

// Calls `row` with the local port and the whole line of each socket in /proc/net/udp.
template <typename Row>
void for_each_udp_socket(Row row) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    if (colon != std::string::npos) row(std::stoul(local.substr(colon + 1), nullptr, 16), line);
  }
}

// The whitespace-separated column `index` (0 first) of a /proc/net/udp line.
std::string column(const std::string& line, int index) {
  std::istringstream fields(line);
  std::string value;
  for (int i = 0; i <= index; ++i) fields >> value;
  return value;
}

}  // namespace

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may hold blanks; the fields after it are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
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
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

long udp_drops_on_port(std::uint16_t port) {
  return udp_drops_on_ports(std::vector<std::uint16_t>{port});
}

long udp_drops_on_ports(const std::vector<std::uint16_t>& ports) {
  long drops = -1;
  for_each_udp_socket([&](unsigned long port, const std::string& line) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) return;
    drops = (drops < 0 ? 0 : drops) + std::stol(column(line, kDropsColumn));
  });
  return drops;
}

bool udp_port_owned_by(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  for_each_udp_socket([&](unsigned long p, const std::string& line) {
    if (p == port) sockets.insert("socket:[" + column(line, kInodeColumn) + "]");
  });
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    if (sockets.count(std::filesystem::read_symlink(fd.path(), error).string())) return true;
  }
  return false;
}
