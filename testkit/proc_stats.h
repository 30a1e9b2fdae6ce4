// Readings of another process and of the kernel's UDP table, taken from /proc. Plain functions,
// safe from any thread; each reads its file afresh.

#ifndef TESTKIT_PROC_STATS_H_
#define TESTKIT_PROC_STATS_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

// User plus system CPU time of `pid` in seconds (utime + stime of /proc/<pid>/stat), with the
// kernel's clock-tick resolution. Negative when the process cannot be read.
double cpu_seconds_of(pid_t pid);

// Resident memory of `pid` in KiB (VmRSS of /proc/<pid>/status). Negative when unreadable.
long resident_kib_of(pid_t pid);

// Datagrams that the kernel dropped on the IPv4 UDP sockets bound to local `port`, summed
// (the drops column of /proc/net/udp). Negative when no socket is bound to the port.
long udp_drops_on_port(std::uint16_t port);
// The same, summed over several ports.
long udp_drops_on_ports(const std::vector<std::uint16_t>& ports);

// True when one of the sockets that `pid` holds open is an IPv4 UDP socket bound to `port`.
bool udp_port_owned_by(pid_t pid, std::uint16_t port);

#endif  // TESTKIT_PROC_STATS_H_
