// The server the soak runs against: the real program as a child on its fixed port, or a
// NetServer in this process on a free port, driven by a thread of its own with its own 15 Hz
// clock. Created, pumped and stopped by the driver thread.

#ifndef SOAK_SERVER_UNDER_TEST_H_
#define SOAK_SERVER_UNDER_TEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "soak/world.h"

class ServerUnderTest {
 public:
  virtual ~ServerUnderTest() = default;

  // Empty once the server serves; otherwise why it does not.
  virtual std::string start_problem() = 0;
  virtual std::uint16_t port() const = 0;
  // Between passes of the driver; never waits long.
  virtual void pump() {}
  // Why the server can no longer serve; empty while it can.
  virtual std::string health_problem() { return {}; }
  // Resident memory in KiB; negative when unknown.
  virtual long resident_kib() const { return -1; }
  // Stops the server and says what went wrong doing so; the clients are serviced meanwhile.
  virtual std::string stop(World& world) = 0;
};

// Starts `binary` without DISPLAY; it listens on port 22934.
std::unique_ptr<ServerUnderTest> program_server(const char* binary);
std::unique_ptr<ServerUnderTest> in_process_server();

#endif  // SOAK_SERVER_UNDER_TEST_H_
