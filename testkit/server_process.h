// The real program as a child process of a test, for end-to-end runs on its fixed port. Its
// standard output and error are captured; waits pump the child and the test's clients, bounded by
// wall time. Test thread only.

#ifndef TESTKIT_SERVER_PROCESS_H_
#define TESTKIT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/loopback.h"

// Owns the child: the destructor kills it if it still runs.
class ServerProcess {
 public:
  // Starts `binary` without DISPLAY, so that it runs without Allegro as on a server, whatever
  // machine runs the tests. Standard input is /dev/null, or `terminal` when it is not -1, which
  // also becomes the child's controlling terminal, as in an ssh session.
  explicit ServerProcess(const char* binary, int terminal = -1);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid > 0; }
  bool running() const { return pid > 0 && !reaped; }
  void send_signal(int signal) const;

  // Takes in whatever the child wrote, waiting at most a millisecond for something to happen,
  // and reaps it once it has ended.
  void pump();
  // Services `clients` and pumps the child until `done` holds or the bound runs out; the failure
  // shows what the child wrote.
  ::testing::AssertionResult wait_until(const std::vector<std::unique_ptr<EnetClient>>& clients,
                                        const std::function<bool()>& done, const std::string& what);

  static constexpr std::uint16_t kPort = 22934;  // The program's fixed port.

  std::string out;  // Everything read from standard output so far.
  std::string err;  // Everything read from standard error so far.
  int status = 0;   // From waitpid, once the child has ended.

 private:
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int pid_fd = -1;  // Readable once the child has ended; -1 without pidfd support.
  bool reaped = false;
};

#endif  // TESTKIT_SERVER_PROCESS_H_
