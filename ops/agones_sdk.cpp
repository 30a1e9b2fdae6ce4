/*
 * Drives three HTTP calls to the local Agones SDK through one libcurl multi handle, each kind with
 * its own reused easy handle: a Ready POST retried with a doubling delay until it succeeds, a
 * health POST every health period, and a PATCH of the players counter whenever the server's
 * numbered-player count differs from the last accepted one. The main loop calls add_waits before
 * polling, so that libcurl's sockets, kept current by on_socket, can end the wait. It then calls
 * after_pass, which starts due requests, advances transfers without blocking and hands each
 * finished one to finished(). finished() logs reachability changes and HTTP refusals once each,
 * and records Ready and the accepted count.
 */
#include "ops/agones_sdk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The SDK's answers are small JSON objects that nobody here reads.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// Accepts only 1 to 5 ASCII digits, so strtol cannot overflow; "08080" gives 8080, while "0" and
// "70000" fail the range check and " 80" fails the digit check.
std::optional<std::uint16_t> agones_sdk_port(const char* value) {
  if (value == nullptr || *value == '\0' || std::strlen(value) > 5) return std::nullopt;
  if (!std::all_of(value, value + std::strlen(value), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long port = std::strtol(value, nullptr, 10);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// 127.0.0.1 rather than localhost, where the sidecar listens: no name to resolve, so libcurl
// starts no resolver thread for each request.
AgonesSdk::AgonesSdk(std::uint16_t port, std::ostream& log, const AgonesTiming& timing)
    : base("http://127.0.0.1:" + std::to_string(port)),
      log(log),
      timing(timing),
      ready_retry(timing.first_retry) {
  // Paired with curl_global_cleanup in the destructor.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi = curl_multi_init();
  json = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl reports through on_socket, with this object as its data, each socket it wants watched,
  // so sockets always mirrors what add_waits hands to poll.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &AgonesSdk::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  for (Request& request : requests) {
    request.easy = curl_easy_init();
    curl_easy_setopt(request.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(request.easy, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(request.easy, CURLOPT_WRITEFUNCTION, &discard);
    // The connect and whole-transfer limits are both request_timeout, so an absent or stalled
    // sidecar frees the request within that time (5 s by default) and it can be started again.
    curl_easy_setopt(request.easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timing.request_timeout.count()));
    curl_easy_setopt(request.easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timing.request_timeout.count()));
  }
}

AgonesSdk::~AgonesSdk() {
  for (Request& request : requests) {
    // A handle still attached to the multi handle is detached before it is freed.
    if (request.busy) curl_multi_remove_handle(multi, request.easy);
    curl_easy_cleanup(request.easy);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(json);
  curl_global_cleanup();
}

void AgonesSdk::add_waits(std::vector<pollfd>& waits) const {
  for (const auto& [socket, events] : sockets) waits.push_back({socket, events, 0});
}

void AgonesSdk::after_pass(NetServer& server, SteadyTime now) {
  start_due(server, now);
  // With nothing under way, perform and the message drain are skipped.
  if (std::none_of(requests.begin(), requests.end(), [](const Request& r) { return r.busy; }))
    return;
  int running = 0;
  // Does only what the sockets allow right now and returns; the running count is not used.
  curl_multi_perform(multi, &running);
  finish_transfers(now);
}

int AgonesSdk::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& sockets = static_cast<AgonesSdk*>(self)->sockets;
  if (what == CURL_POLL_REMOVE) {
    sockets.erase(socket);
  } else {
    sockets[socket] = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                         ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
  }
  return 0;
}

void AgonesSdk::start_due(NetServer& server, SteadyTime now) {
  // Ready is sent only until one succeeds; while a due is still at its default time point, the
  // first pass starts the request.
  if (!ready_done && !requests[kReady].busy && now >= requests[kReady].due) {
    start(kReady, "POST", "/ready", "{}");
  }
  if (!requests[kHealth].busy && now >= requests[kHealth].due) {
    // The next ping is timed from this start, not from the answer, so pings stay health_period
    // apart however long each takes, and a failed ping is not retried sooner.
    requests[kHealth].due = now + timing.health_period;
    start(kHealth, "POST", "/health", "{}");
  }
  const int players = server.numbered_players();
  // counted is empty until the first accepted update, so even a count of 0 is sent once; counting
  // holds the value in flight, and a count that changes meanwhile goes out after counter_period.
  if (counted != players && !requests[kCounter].busy && now >= requests[kCounter].due) {
    counting = players;
    requests[kCounter].due = now + timing.counter_period;
    // The count travels as a JSON string: 3 players give {"count": "3"}.
    start(kCounter, "PATCH", std::string("/v1beta1/counters/") + counter_name,
          "{\"count\": \"" + std::to_string(players) + "\"}");
  }
}

void AgonesSdk::start(Kind kind, const std::string& method, const std::string& path,
                      const std::string& body) {
  Request& request = requests[kind];
  request.what = method + " " + path;
  CURL* easy = request.easy;
  curl_easy_setopt(easy, CURLOPT_URL, (base + path).c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  // COPYPOSTFIELDS makes libcurl copy the body, which is needed because body is gone once start
  // returns.
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  // A failed add leaves busy false: Ready is tried again at the next pass, while health and
  // counter wait for the due that start_due already moved on.
  request.busy = curl_multi_add_handle(multi, easy) == CURLM_OK;
}

void AgonesSdk::finish_transfers(SteadyTime now) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = std::find_if(requests.begin(), requests.end(),
                                 [&](const Request& r) { return r.easy == message->easy_handle; });
    if (it == requests.end()) continue;
    const CURLcode result = message->data.result;
    long status = 0;
    curl_easy_getinfo(it->easy, CURLINFO_RESPONSE_CODE, &status);
    // Detached before finished() runs, so that the same easy handle can be added again later.
    curl_multi_remove_handle(multi, it->easy);
    it->busy = false;
    finished(static_cast<Kind>(it - requests.begin()), result == CURLE_OK, status,
             curl_easy_strerror(result), now);
  }
}

void AgonesSdk::finished(Kind kind, bool answered, long status, const char* error, SteadyTime now) {
  Request& request = requests[kind];
  // reachable starts empty, so the first failure is logged; further failures stay silent, and
  // "answers again" is logged only after one.
  if (!answered && reachable != false) {
    log << "Agones SDK at " << base << " unreachable: " << error << std::endl;
  }
  if (answered && reachable == false)
    log << "Agones SDK at " << base << " answers again" << std::endl;
  reachable = answered;
  const bool ok = answered && status >= 200 && status < 300;
  // refused is kept per kind, so a run of HTTP errors for one request is logged only at its first.
  if (answered && !ok && !request.refused) {
    log << "Agones SDK answered " << status << " to " << request.what << std::endl;
  }
  request.refused = answered && !ok;
  if (kind == kReady) {
    ready_done = ok;
    if (ok) {
      log << "Agones SDK: ready" << std::endl;
    } else {
      // With the default timing, Ready is retried after 250, 500, 1000, then 2000 ms each time;
      // ready_retry is never reset, since one success ends Ready.
      request.due = now + ready_retry;
      ready_retry = std::min(ready_retry * 2, timing.longest_retry);
    }
  }
  // The count is committed only on a 2xx, so a failed PATCH leaves counted unequal and the count
  // is sent again.
  if (kind == kCounter && ok) counted = counting;
}
