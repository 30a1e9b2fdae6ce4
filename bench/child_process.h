// A program that the benchmark starts and stops: the server binary or the floor relay. Owned by
// the benchmark's main thread; stops the program when destroyed.

#ifndef BENCH_CHILD_PROCESS_H_
#define BENCH_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  // Starts `argv` with standard input from /dev/null and standard error into `log_path`.
  // Standard output goes to `log_path` too, or to a pipe that read_line() reads when
  // `capture_output` is set. running() is false when the start failed.
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
               bool capture_output);
  // Stops the program if it still runs.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child; }
  bool running();
  // One line of the captured output, without its newline; empty when none came in time.
  std::string read_line(int timeout_ms);
  // SIGTERM, then SIGKILL when the program is still there after a second; reaps it.
  void stop();

 private:
  pid_t child = -1;     // -1: not started or already reaped.
  int output_fd = -1;   // Read end of the output pipe; -1 when not captured.
  std::string pending;  // Output read past the last line returned.
};

#endif  // BENCH_CHILD_PROCESS_H_
