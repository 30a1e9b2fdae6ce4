// The metrics as Prometheus scrapes them: an in-process server plays a scripted session with real
// clients, and /metrics is read over HTTP from the exposer's own threads.

#include "ops/metrics.h"

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/protocol.h"
#include "server/limits.h"
#include "testkit/http_get.h"
#include "testkit/loopback.h"
#include "testkit/setup.h"

namespace {

// "name{labels}" to value, for every sample of the body of an answer.
std::map<std::string, double> samples(const std::string& answer) {
  std::map<std::string, double> values;
  // The body starts after the blank line that ends the HTTP headers; an answer without one gives
  // no samples.
  const std::size_t body = answer.find("\r\n\r\n");
  std::istringstream lines(body == std::string::npos ? "" : answer.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps label values containing spaces in the key;
    // "skelvo_rooms_in_use 1" maps that name to 1.0.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return values;
}

class MetricsTest : public Loopback {
 protected:
  void SetUp() override {
    // Up to 5 fresh ports are tried, since another process can take a probed port before the
    // exposer binds it.
    for (int attempt = 0; attempt < 5 && !metrics; ++attempt) {
      metrics_port = free_tcp_port();
      std::string error;
      metrics = Metrics::serve("127.0.0.1:" + std::to_string(metrics_port), &error);
    }
    ASSERT_TRUE(metrics);
  }

  void pump() override {
    // Times the base pass, then reports its duration in seconds and lets the metrics read the
    // server's state after the pass.
    const auto begun = std::chrono::steady_clock::now();
    Loopback::pump();
    const auto now = std::chrono::steady_clock::now();
    metrics->note_pass(std::chrono::duration<double>(now - begun).count());
    metrics->after_pass(*server, now);
  }

  // What a scrape shows once everything so far has been published.
  std::map<std::string, double> scrape() {
    // Waits two publish periods while pumping, so the server keeps running and at least one
    // publication lands after everything done so far.
    const auto published = std::chrono::steady_clock::now() + Metrics::publish_period * 2;
    wait_until([&] { return std::chrono::steady_clock::now() > published; }, "a publication");
    const std::string answer = http_get(metrics_port, "/metrics");
    // rfind with position 0 tests whether the answer starts with the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    return samples(answer);
  }

  std::uint16_t metrics_port = 0;
  std::unique_ptr<Metrics> metrics;
};

TEST_F(MetricsTest, AScriptedSessionShowsInEveryFamily) {
  const auto room = room_of(2);
  EnetClient& lobby = join();
  const std::string chat_code = "{code=\"" + std::to_string(SKELNET_CHAT_MESSAGE) + "\"}";
  // Setting up the room took chat lines of its own.
  const double lines_before = scrape()["skelvo_messages_received_total" + chat_code];
  // Refused at the handshake: another protocol.
  EnetClient& old_client = connect();
  old_client.send(welcome_data(NETWORK_PROTOCOL_VERSION + 1, kClientVersion, 0));
  ASSERT_EQ(next(old_client)[0], SKELNET_YOU_TOO_OLD);
  old_client.disconnect();
  ASSERT_TRUE(wait_until([&] { return old_client.disconnected; }, "the refused client to go"));

  const Bytes line = chat(room[0]->number, "gl hf");
  room[0]->send(line);
  for (EnetClient* player : room) player->send(player_data(player->number, 1, 1));
  ASSERT_TRUE(wait_until(
      [&] {
        for (EnetClient* player : room)
          if (std::none_of(player->inbox.begin(), player->inbox.end(),
                           [](const Bytes& m) { return m[0] == SKELNET_GAME_START; }))
            return false;
        return true;
      },
      "the game start"));
  const Bytes action = replay_data(room[1]->number, 3, 10, 7);
  room[1]->send(action);
  // Cut off for a message longer than any the server takes.
  Bytes oversized = chat(lobby.number, "");
  // Pads with 'x' to one byte beyond NETWORK_MESSAGE_MAX.
  oversized.resize(NETWORK_MESSAGE_MAX + 1, 'x');
  lobby.send(oversized);
  ASSERT_TRUE(wait_until([&] { return lobby.disconnected; }, "the cut-off"));
  // Makes sure the replay action reached both players before the counters are scraped.
  sync(room);

  auto values = scrape();
  const std::string replay_code = "{code=\"" + std::to_string(SKELNET_REPLAY_DATA) + "\"}";
  struct Expected {
    std::string sample;
    double value;
  };
  const Expected expected[] = {
      {"skelvo_players{dialect=\"enet-1.3\"}", 2},
      {"skelvo_players{dialect=\"enet-1.2\"}", 0},
      {"skelvo_rooms_in_use", 1},
      {"skelvo_games_running", 1},
      {"skelvo_games_started_total", 1},
      {"skelvo_connections_accepted_total", 4},
      {"skelvo_connections_refused_total{reason=\"too_old\"}", 1},
      {"skelvo_connections_refused_total{reason=\"full\"}", 0},
      {"skelvo_cut_offs_total{reason=\"oversized\"}", 1},
      {"skelvo_cut_offs_total{reason=\"flooding\"}", 0},
      {"skelvo_cut_offs_total{reason=\"slow_reader\"}", 0},
      // The scripted line, and the sync's line after it.
      {"skelvo_messages_received_total" + chat_code, lines_before + 2},
      {"skelvo_messages_received_total" + replay_code, 1},
      {"skelvo_received_bytes_total" + replay_code, static_cast<double>(action.size())},
      {"skelvo_messages_sent_total" + replay_code, 1},
      {"skelvo_sent_bytes_total" + replay_code, 2.0 * action.size()},
      {"skelvo_largest_backlog_bytes", 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.sample);
    ASSERT_EQ(values.count(e.sample), 1u);
    EXPECT_EQ(values[e.sample], e.value);
  }
  EXPECT_GT(values["skelvo_deliveries_total"], 0);
  EXPECT_GT(values["skelvo_event_pass_seconds_count"], 0);
  // A histogram's +Inf bucket counts every observation, so it must equal the sample count.
  EXPECT_EQ(values["skelvo_event_pass_seconds_bucket{le=\"+Inf\"}"],
            values["skelvo_event_pass_seconds_count"]);

  // Counters only grow: another line adds to what was published.
  const double deliveries = values["skelvo_deliveries_total"];
  // The sync sends one more chat line, echoed to both room members, which is why received chat
  // lines rise by 1 and deliveries by 2.
  sync(room);
  values = scrape();
  EXPECT_EQ(values["skelvo_messages_received_total" + chat_code], lines_before + 3);
  EXPECT_EQ(values["skelvo_deliveries_total"], deliveries + 2);
}

TEST(MetricsAddress, OnlyAnIPv4AddressAndAPort) {
  struct Case {
    const char* text;
    bool taken;
  };
  // Accepted forms are a dotted IPv4 address, a colon and a port from 1 to 65535 without leading
  // zeros; host names, IPv6 brackets and missing parts are refused.
  const Case cases[] = {
      {"127.0.0.1:9464", true}, {"0.0.0.0:1", true},        {"10.1.2.3:65535", true},
      {"127.0.0.1:0", false},   {"127.0.0.1:65536", false}, {"127.0.0.1:", false},
      {"127.0.0.1", false},     {":9464", false},           {"localhost:9464", false},
      {"[::1]:9464", false},    {"127.0.0.1:09464", false}, {"nonsense", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metrics_address(c.text).has_value(), c.taken);
  }
}

}  // namespace
