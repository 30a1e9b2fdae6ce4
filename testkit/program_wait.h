// Waiting in a GoogleTest test while the real program runs as a child: the clients are serviced
// and the child's output taken in, bounded by wall time.

#ifndef TESTKIT_PROGRAM_WAIT_H_
#define TESTKIT_PROGRAM_WAIT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/enet_client.h"
#include "testkit/child_process.h"

// Services `clients` and pumps `program` until `done` holds or the bound runs out; the failure
// shows what the program wrote.
::testing::AssertionResult wait_with_program(
    ChildProcess& program, const std::vector<std::unique_ptr<EnetClient>>& clients,
    const std::function<bool()>& done, const std::string& what);

// The program on its fixed port, with its output captured; `terminal` and `environment` as in
// ChildOptions.
std::unique_ptr<ChildProcess> start_program(const char* binary, int terminal = -1,
                                            const std::vector<std::string>& environment = {});

#endif  // TESTKIT_PROGRAM_WAIT_H_
