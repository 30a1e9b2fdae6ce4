// The one bounded wait of the clients, the tests and the tools: runs a step until a condition
// holds or the bound passes.

#ifndef CLIENT_WAIT_H_
#define CLIENT_WAIT_H_

#include <chrono>
#include <functional>

// Runs `step` until `done` holds, checking `done` first; says whether it held before `bound`
// had passed. `step` should not block for long: it is what moves the world on.
inline bool wait_until(const std::function<bool()>& done, const std::function<void()>& step,
                       std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    step();
  }
  return true;
}

#endif  // CLIENT_WAIT_H_
