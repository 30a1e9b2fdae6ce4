/*
 * Runs the program under test as a child process with its output captured. A wait checks a test's
 * condition, and between checks it services each client and then pumps the child. It gives up
 * after a fixed wall-time bound, and the failure message then carries everything the child wrote.
 */
#include "testkit/program_wait.h"

#include <chrono>

#include "client/wait.h"

namespace {

// The sanitizer build starts slowly; the bound only matters when a test fails.
constexpr auto kWaitBound = std::chrono::seconds(20);

}  // namespace

::testing::AssertionResult wait_with_program(
    ChildProcess& program, const std::vector<std::unique_ptr<EnetClient>>& clients,
    const std::function<bool()>& done, const std::string& what) {
  const auto step = [&] {
    for (const auto& client : clients) client->service();
    program.pump();
  };
  if (wait_until(done, step, kWaitBound)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "timed out waiting for " << what << "\nstdout: " << program.out
         << "\nstderr: " << program.err;
}

std::unique_ptr<ChildProcess> start_program(const char* binary, int terminal,
                                            const std::vector<std::string>& environment) {
  ChildOptions options;
  options.terminal = terminal;
  options.environment = environment;
  // The argument vector holds only the binary, so the child gets no command-line arguments.
  return std::make_unique<ChildProcess>(std::vector<std::string>{binary}, options);
}
