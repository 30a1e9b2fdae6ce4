// Which ENet a build accepts at run time: only the known release it was compiled for.

#include "net/enet_version.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char* name;
  ENetVersion linked;
  ENetVersion built;
  bool usable;
};

constexpr ENetVersion k17 = ENET_VERSION_CREATE(1, 3, 17);
constexpr ENetVersion k18 = ENET_VERSION_CREATE(1, 3, 18);

const VersionCase kVersionCases[] = {
    {"1.3.17 as built", k17, k17, true},
    {"1.3.18 as built", k18, k18, true},
    // One soname for both: a Debian 12 build on Debian 13 would walk the wrong lists.
    {"1.3.18 under a 1.3.17 build", k18, k17, false},
    {"1.3.17 under a 1.3.18 build", k17, k18, false},
    {"an older release", ENET_VERSION_CREATE(1, 3, 16), k17, false},
    {"a newer release", ENET_VERSION_CREATE(1, 3, 19), k18, false},
    {"an unknown release claimed as built", ENET_VERSION_CREATE(1, 4, 0),
     ENET_VERSION_CREATE(1, 4, 0), false},
};

TEST(EnetVersionTest, AcceptsOnlyTheKnownReleaseItWasBuiltFor) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enet_version_is_usable(c.linked, c.built), c.usable);
  }
  EXPECT_TRUE(enet_version_is_usable(enet_linked_version()));
}

}  // namespace
