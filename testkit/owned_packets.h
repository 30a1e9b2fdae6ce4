// A fixture for tests that build packets without a host: it owns every packet a test makes and
// destroys them all at the end, so that the sanitizer build sees no leak whichever expectation
// fails.

#ifndef TESTKIT_OWNED_PACKETS_H_
#define TESTKIT_OWNED_PACKETS_H_

#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client/bytes.h"

class OwnedPackets : public ::testing::Test {
 protected:
  void TearDown() override {
    for (ENetPacket* packet : packets_) enet_packet_destroy(packet);
  }

  ENetPacket* keep(ENetPacket* packet) {
    packets_.push_back(packet);
    return packet;
  }

  // A reliable packet holding `bytes`.
  ENetPacket* packet_of(const Bytes& bytes) {
    return keep(enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                   ENET_PACKET_FLAG_RELIABLE));
  }

 private:
  std::vector<ENetPacket*> packets_;
};

#endif  // TESTKIT_OWNED_PACKETS_H_
