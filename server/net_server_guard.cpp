#include "server/net_server.h"

#include <cstddef>

int NetServer::service(ENetEvent& event, std::uint32_t timeout) {
  Serviced serviced;
  serviced.server = this;
  const int result = enet_host_service(host, &serviced.event, timeout);
  event = serviced.event;
  return result;
}

int NetServer::intercept(ENetHost* host, ENetEvent* event) {
  // ENet hands over the event given to enet_host_service(), which only service() calls for this
  // host, so it is the first member of a Serviced. Without one nothing could look at the
  // datagram, which is then dropped rather than read unchecked.
  if (event == nullptr) return 1;
  NetServer* server = reinterpret_cast<Serviced*>(event)->server;
  if (server == nullptr || server->host != host) return 1;
  return server->on_datagram();
}

int NetServer::on_datagram() {
  if (legacy.translate() != 0) return 1;
  return flood_guard.inspect(*host, now());
}

void NetServer::carry_out_cut_offs() {
  for (const CutOff& cut : flood_guard.take_cut_offs()) {
    log_line(cut.peer, ": ", cut.reason);
    // Drops what is queued for the peer, so its backlog is freed now, and tells it at once.
    enet_peer_disconnect(&host->peers[cut.peer], 0);
  }
}
