// A stand-in for Agones's SDK sidecar: a small HTTP/1.1 server on a loopback port that records
// every request and answers each with 200 and "{}", after a delay when asked to. It serves from
// threads of its own, one per connection; the test reads what it recorded from any thread.

#ifndef TESTKIT_AGONES_STAND_IN_H_
#define TESTKIT_AGONES_STAND_IN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SdkRequest {
  std::string method;  // "POST"
  std::string path;    // "/ready"
  std::string body;
  std::chrono::steady_clock::time_point at;  // When its last byte came in.
  bool witnessed = false;                    // What the witness said at that moment.
};

class AgonesStandIn {
 public:
  // Listens on 127.0.0.1:`port`, or on a free port when it is 0; listening() says whether that
  // worked. Each answer waits `delay` first. `witness`, when given, runs on the serving thread as
  // each request comes in, before it is answered, and its result is recorded with it.
  explicit AgonesStandIn(std::uint16_t port = 0,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                         std::function<bool()> witness = {});
  // Closes every connection, answered or not.
  ~AgonesStandIn();

  AgonesStandIn(const AgonesStandIn&) = delete;
  AgonesStandIn& operator=(const AgonesStandIn&) = delete;

  bool listening() const { return listener >= 0; }
  std::uint16_t port() const { return port_; }

  std::vector<SdkRequest> requests() const;
  // The requests with this method and path, in order.
  std::vector<SdkRequest> requests_to(const std::string& method, const std::string& path) const;

 private:
  void accept_connections();
  void serve(int connection);
  // Reads one request; false when the connection ended or the stand-in stops.
  bool read_request(int connection, std::string& pending, SdkRequest& request);

  const std::chrono::milliseconds delay;
  const std::function<bool()> witness;
  int listener = -1;
  int stop_pipe[2] = {-1, -1};  // Written at destruction: wakes every thread.
  std::uint16_t port_ = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::vector<SdkRequest> recorded;
  std::vector<int> connections;  // Open; each has its thread in `servers`.
  std::vector<std::thread> servers;
};

#endif  // TESTKIT_AGONES_STAND_IN_H_
