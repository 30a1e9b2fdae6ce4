// The server's side of Agones's SDK over HTTP: Ready once the port is bound, a health ping every
// period for as long as the main loop runs, and the counter `players`. Requests go through
// libcurl's multi interface and never hold the loop up: the SDK may be slow, not there yet, or
// gone, and the game goes on. Owned by main; every member runs on the main loop's thread.

#ifndef OPS_AGONES_SDK_H_
#define OPS_AGONES_SDK_H_

#include <curl/curl.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/net_server.h"

using SteadyTime = std::chrono::steady_clock::time_point;

// The port of AGONES_SDK_HTTP_PORT: decimal, 1 to 65535. Empty for anything else.
std::optional<std::uint16_t> agones_sdk_port(const char* value);

struct AgonesTiming {
  // Agones restarts a server whose pings stop for its health period times its failure
  // threshold (5 s and 3 by default): a ping every 2 s keeps well inside.
  std::chrono::milliseconds health_period{2000};
  std::chrono::milliseconds counter_period{1000};  // At most one counter update per period.
  std::chrono::milliseconds first_retry{250};      // Ready again after a failure; doubles,
  std::chrono::milliseconds longest_retry{2000};   // up to this.
  std::chrono::milliseconds request_timeout{5000};
};

class AgonesSdk {
 public:
  // Talks to the SDK on 127.0.0.1:`port`; lines about its coming and going go to `log`.
  // Requires: the server's port is bound, as Ready says so at the first after_pass().
  AgonesSdk(std::uint16_t port, std::ostream& log, const AgonesTiming& timing = {});
  ~AgonesSdk();

  AgonesSdk(const AgonesSdk&) = delete;
  AgonesSdk& operator=(const AgonesSdk&) = delete;

  // The sockets of the requests under way, so that an answer ends the loop's wait.
  void add_waits(std::vector<pollfd>& waits) const;
  // Moves the requests under way on, and starts those that are due. Never waits.
  void after_pass(NetServer& server, SteadyTime now);

  static constexpr char counter_name[] = "players";

 private:
  enum Kind { kReady, kHealth, kCounter, kKinds };
  struct Request {
    CURL* easy = nullptr;  // Reused, so that the connection is kept.
    bool busy = false;     // Under way.
    bool refused = false;  // The last answer was an HTTP error; said once.
    std::string what;      // "POST /ready", for the log.
    SteadyTime due{};      // When it may start next.
  };

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* data);
  void start(Kind kind, const std::string& method, const std::string& path,
             const std::string& body);
  void finish_transfers(SteadyTime now);
  void finished(Kind kind, bool answered, long status, const char* error, SteadyTime now);
  void start_due(NetServer& server, SteadyTime now);

  const std::string base;  // "http://127.0.0.1:9358"
  std::ostream& log;
  const AgonesTiming timing;
  CURLM* multi = nullptr;
  curl_slist* json = nullptr;  // The requests' Content-Type header.
  std::array<Request, kKinds> requests;
  std::map<int, short> sockets;  // libcurl's sockets and the poll events it waits for.
  bool ready_done = false;
  std::chrono::milliseconds ready_retry;
  std::optional<bool> reachable;  // Empty until the first request ends.
  std::optional<int> counted;     // The count the SDK last accepted.
  int counting = 0;               // The count being sent.
};

#endif  // OPS_AGONES_SDK_H_
