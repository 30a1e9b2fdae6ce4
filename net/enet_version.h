// The ENet releases this server knows, and what it relies on of their internals. Debian ships
// 1.3.17 (12) and 1.3.18 (13) under one soname, libenet7, with internals that differ, so a build
// runs only with the release it was compiled for. No state; any thread.
//
// Beyond ENet's public calls, the server depends on:
// - the peer's command lists, which the guard walks for a slow reader's backlog (queued_cost in
//   server/guard.cpp says which list holds what). 1.3.18 moved the reliable commands waiting to
//   be sent out of outgoingCommands into outgoingSendReliableCommands, and dropped
//   sentUnreliableCommands.
// - the host's receive and send path, which the 1.2 dialect steps into (net/legacy/): the
//   intercept hook sees receivedData and may point it elsewhere; the compressor is called just
//   before the checksum hook for each datagram; the checksum hook gets the host's own buffers,
//   the header first with the peer's connect id behind it, and ENet sends bufferCount of them,
//   with packetData[1] holding a compressed form; the datagram's commands are in commands and
//   commandCount until it is sent; a peer's connectID is kept in wire order. The same in both
//   releases.
// - ENet's default MTU, which bounds what a 1.2 client is offered: 1400 in 1.3.17, 1392 in
//   1.3.18.

#ifndef NET_ENET_VERSION_H_
#define NET_ENET_VERSION_H_

#include <enet/enet.h>

#if ENET_VERSION != ENET_VERSION_CREATE(1, 3, 17) && ENET_VERSION != ENET_VERSION_CREATE(1, 3, 18)
#error "ENet release not known: the server reads ENet's internals, known for 1.3.17 and 1.3.18"
#endif

constexpr ENetVersion ENET_KNOWN_VERSIONS[] = {ENET_VERSION_CREATE(1, 3, 17),
                                               ENET_VERSION_CREATE(1, 3, 18)};

// True when a build compiled against ENet `built` can run with ENet `linked`: the same release,
// and one of the known ones.
constexpr bool enet_version_is_usable(ENetVersion linked, ENetVersion built = ENET_VERSION) {
  if (linked != built) return false;
  for (ENetVersion known : ENET_KNOWN_VERSIONS) {
    if (linked == known) return true;
  }
  return false;
}

#endif  // NET_ENET_VERSION_H_
