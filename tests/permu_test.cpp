/*
 * Checks Permu built three ways: shuffled from a std::mt19937, copied from signed bytes, or parsed
 * from text. It also checks element access, shorten_to and copying. The random cases fix three
 * things: each value from 0 to n-1 appears once, exactly n draws are consumed, and position 0 is
 * the first draw modulo n. The text cases fix how numbers are read: modulo 256 as signed bytes,
 * with any non-digit acting as a separator. to_string joins elements with single blanks, so it is
 * used to compare whole permutations.
 */
#include "permu/permu.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The random construction draws from the generator it is given; each test seeds its own.
class PermuTest : public ::testing::Test {};

TEST_F(PermuTest, RandomHoldsEveryNumberOnce) {
  std::mt19937 random(1);
  for (unsigned int n : {0u, 1u, 2u, 3u, 16u, 127u}) {
    SCOPED_TRACE(n);
    const Permu permu(n, random);
    ASSERT_EQ(permu.size(), n);
    // One counter per value. Requiring every counter to be exactly 1 rules out both repeated and
    // missing values, which makes the result a permutation.
    std::vector<int> seen(n, 0);
    for (unsigned int i = 0; i < n; ++i) {
      const int element = permu[i];
      ASSERT_GE(element, 0);
      ASSERT_LT(element, static_cast<int>(n));
      ++seen[element];
    }
    EXPECT_EQ(seen, std::vector<int>(n, 1));
  }
}

TEST_F(PermuTest, RandomDrawsOncePerElement) {
  for (unsigned int n : {0u, 1u, 2u, 7u, 127u}) {
    SCOPED_TRACE(n);
    std::mt19937 expected(99);
    // discard(n) moves the reference generator past n outputs. Its next output therefore equals
    // random's only if construction used exactly n draws, and none at all for n = 0.
    expected.discard(n);
    std::mt19937 random(99);
    const Permu permu(n, random);
    EXPECT_EQ(random(), expected());
  }
}

TEST_F(PermuTest, FirstElementIsFirstDrawModuloSize) {
  // The forward shuffle settles position 0 with the first draw.
  for (unsigned int seed : {1u, 2u, 3u, 1234u, 4000000000u}) {
    for (unsigned int n : {2u, 3u, 10u, 127u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", size " + std::to_string(n));
      std::mt19937 random(seed);
      const unsigned int first = static_cast<unsigned int>(random());
      // Reseeding replays the same stream, so the Permu sees the draw just read as its first. For
      // example, a first draw of 10 with n = 3 must give 10 % 3 = 1.
      random.seed(seed);
      EXPECT_EQ(Permu(n, random)[0], static_cast<int>(first % n));
    }
  }
}

TEST_F(PermuTest, SameSeedGivesSameSequence) {
  std::mt19937 a(7);
  // Three permutations are drawn in turn from one generator and then repeated from a second
  // generator with the same seed. The pairs match only if each construction depends on nothing but
  // the stream and uses the same number of draws.
  const Permu a1(5, a), a2(9, a), a3(127, a);
  std::mt19937 b(7);
  const Permu b1(5, b), b2(9, b), b3(127, b);
  EXPECT_EQ(a1.to_string(), b1.to_string());
  EXPECT_EQ(a2.to_string(), b2.to_string());
  EXPECT_EQ(a3.to_string(), b3.to_string());
}

TEST_F(PermuTest, BytesAreTakenAsSigned) {
  // 0xFF and 0x80 are stored as the signed bytes -1 and -128. A null array of size 0 is accepted
  // because no byte is read.
  const char bytes[] = {3, 0, static_cast<char>(0xFF), 127, static_cast<char>(0x80)};
  const Permu permu(5, bytes);
  EXPECT_EQ(permu.size(), 5u);
  EXPECT_EQ(permu.to_string(), "3 0 -1 127 -128");
  EXPECT_EQ(Permu(0, nullptr).size(), 0u);
}

TEST_F(PermuTest, ParsesDecimalNumbersModulo256) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
    unsigned int size;
  };
  // "300" wraps to 300 - 256 = 44. "255" is the byte -1. The long number keeps only its value
  // modulo 256, which is the low byte 210, read as 210 - 256 = -46. A minus sign, a letter, the
  // byte 0xC8 or a trailing blank only ends a number.
  const Case cases[] = {
      {"blank and comma", "12 5,7", "12 5 7", 3},
      {"two blanks", "1  2", "1 2", 2},
      {"empty", "", "", 0},
      {"blanks only", "   ", "", 0},
      {"letters only", "abc", "", 0},
      {"minus is a separator", "-3", "3", 1},
      {"wraps", "300", "44", 1},
      {"255 reads as -1", "255", "-1", 1},
      {"256 reads as 0", "256", "0", 1},
      {"beyond 64 bits", "12345678901234567890", "-46", 1},
      {"leading zeros", "007", "7", 1},
      {"trailing separator", "1 2 ", "1 2", 2},
      {"letters separate", "4a5", "4 5", 2},
      {"high byte separates",
       "1\xC8"
       "2",
       "1 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Permu permu(c.text);
    EXPECT_EQ(permu.size(), c.size);
    EXPECT_EQ(permu.to_string(), c.expected);
  }
}

TEST_F(PermuTest, TextFormRoundTripsWithoutNegatives) {
  EXPECT_EQ(Permu().to_string(), "");
  // "-1" would parse back as 1 because the minus is a separator, so round trips hold only without
  // negatives. A random permutation of 127 holds only 0 to 126.
  EXPECT_EQ(Permu("255").to_string(), "-1");
  EXPECT_EQ(Permu("3 0 2 1").to_string(), "3 0 2 1");

  std::mt19937 generator(5);
  const Permu random(127, generator);
  EXPECT_EQ(Permu(random.to_string()).to_string(), random.to_string());
}

TEST_F(PermuTest, AccessBeyondEndFallsBackToLowBits) {
  struct Case {
    unsigned int position;
    int expected;
  };
  const Permu permu("2 0 1");
  // Past the end, the position itself is returned as a signed byte: 128 gives -128, 200 gives 200
  // - 256 = -56, 256 gives 0 and 0xFFFFFFFF gives -1. An empty Permu therefore acts as the
  // identity.
  const Case cases[] = {{0, 2},     {1, 0},      {2, 1},     {3, 3},   {5, 5},
                        {127, 127}, {128, -128}, {200, -56}, {256, 0}, {0xFFFFFFFF, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(permu[c.position], c.expected);
  }
  EXPECT_EQ(Permu()[0], 0);
  EXPECT_EQ(Permu()[126], 126);
}

TEST_F(PermuTest, ShortenKeepsSmallerElementsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    unsigned int n;
    std::string expected;
  };
  // Shortening drops elements not below n and keeps the rest in order, so "4 1 3 0 2" to 3 keeps 1
  // 0 2. -1 is below any n, so it stays. When n is not below the size, nothing is dropped, even a
  // large value.
  const Case cases[] = {
      {"four to two", "3 0 2 1", 2, "0 1"},
      {"five to three", "4 1 3 0 2", 3, "1 0 2"},
      {"to zero", "3 0 2 1", 0, ""},
      {"same size, large value", "5 1", 2, "5 1"},
      {"larger size", "3 0 2 1", 10, "3 0 2 1"},
      {"negative stays", "255 3 0", 1, "-1 0"},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Permu permu(c.text);
    permu.shorten_to(c.n);
    EXPECT_EQ(permu.to_string(), c.expected);
  }
}

TEST_F(PermuTest, CopyIsIndependent) {
  const Permu source("3 0 2 1");
  // The copy is shortened independently; the source text must not change.
  Permu copy = source;
  copy.shorten_to(2);
  EXPECT_EQ(source.to_string(), "3 0 2 1");
  EXPECT_EQ(copy.to_string(), "0 1");

  copy = source;
  EXPECT_EQ(copy.to_string(), "3 0 2 1");
  // Reassigning the copy from a temporary must also leave the source untouched.
  copy = Permu("9");
  EXPECT_EQ(source.to_string(), "3 0 2 1");
}

}  // namespace
