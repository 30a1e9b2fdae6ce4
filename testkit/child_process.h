// A program started as a child of this process: the server binary for the end-to-end tests, the
// soak and the benchmark, or the benchmark's floor relay. It runs without DISPLAY, so that it
// runs without Allegro as on a server whatever machine starts it. Its output is captured or
// logged; its pid is there for readings of /proc. Owned by one thread.

#ifndef TESTKIT_CHILD_PROCESS_H_
#define TESTKIT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/protocol.h"

struct ChildOptions {
  // Standard input, and the controlling terminal as in an ssh session; -1: /dev/null.
  int terminal = -1;
  // Empty: standard output and error are captured into `out` and `err`. Otherwise standard
  // error goes to this file, and standard output too unless `capture_output` holds.
  std::string log_path;
  bool capture_output = true;
  // Variables set in the child besides this process's own ("NAME=value").
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  // Starts argv[0] with the arguments that follow; started() says whether that worked.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Kills the child if it still runs; no goodbye.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child > 0; }
  pid_t pid() const { return child; }
  // Reaps the child once it has ended.
  bool running();
  void send_signal(int signal) const;

  // Takes in whatever the child wrote, waiting at most `wait_ms` for something to happen, and
  // reaps it once it has ended.
  void pump(int wait_ms = 1);
  // The next line of the captured output, without its newline; empty when none came in time.
  std::string read_line(int timeout_ms);
  // SIGTERM, then SIGKILL when the child is still there after a second; reaps it.
  void stop();

  std::string out;  // Everything read from standard output so far.
  std::string err;  // Everything read from standard error so far.
  int status = 0;   // From waitpid, once the child has ended.

 private:
  pid_t child = -1;  // -1: the start failed.
  bool reaped = false;
  int out_fd = -1;
  int err_fd = -1;
  int pid_fd = -1;              // Readable once the child has ended; -1 without pidfd support.
  std::size_t lines_taken = 0;  // Bytes of `out` that read_line() has returned.
};

#endif  // TESTKIT_CHILD_PROCESS_H_
