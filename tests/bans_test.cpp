// Ban ranges, the ban list, the ban file and the texts shown to operators: plain values and
// files in a scratch directory, no server.

#include "server/bans.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ops/ban_file.h"
#include "ops/text.h"

namespace {

TEST(AddressRangeTest, ParsesAddressesAndPrefixes) {
  struct Case {
    const char* text;
    std::optional<std::string> formatted;  // Nothing: refused.
  };
  // Host bits beyond the prefix are cleared when a range is shown, and /32 is shown as a bare
  // address. A prefix must be plain decimal from 0 to 32, with no sign or leading zero. IPv6 and
  // incomplete addresses are refused.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"192.0.2.7/24", "192.0.2.0/24"},
      {"10.9.8.7/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/+8", std::nullopt},
      {"1.2.3.4/008", std::nullopt},
      {"1.2.3.4/8x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
      {"/8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto range = parse_range(c.text);
    // The ASSERT ends the whole test at the first mismatch, so the dereference below only happens
    // when a range was parsed.
    ASSERT_EQ(range.has_value(), c.formatted.has_value());
    if (range) {
      EXPECT_EQ(format_range(*range), *c.formatted);
    }
  }
}

TEST(BanListTest, CoversItsRangesUntilRemovedOrLapsed) {
  // inet_addr gives the address in network byte order, the order ENet keeps host addresses in.
  auto enet = [](const char* dotted) { return inet_addr(dotted); };
  BanList bans;
  // The second field is the end time. The entry with 0 still covers after expire(100), so 0 means
  // it never lapses.
  bans.add({*parse_range("10.0.0.0/8"), 100});
  bans.add({*parse_range("192.0.2.7"), 0});
  EXPECT_TRUE(bans.covers(enet("10.255.1.2")));
  EXPECT_FALSE(bans.covers(enet("11.0.0.0")));
  EXPECT_TRUE(bans.covers(enet("192.0.2.7")));
  EXPECT_FALSE(bans.covers(enet("192.0.2.8")));
  // Nothing ends before 100. At 100 the /8 lapses, so a ban lapses once the time reaches its end.
  EXPECT_FALSE(bans.expire(99));
  EXPECT_TRUE(bans.expire(100));
  EXPECT_FALSE(bans.covers(enet("10.255.1.2")));
  EXPECT_TRUE(bans.covers(enet("192.0.2.7")));
  // Removal needs the exact range. A /24 that covers the banned address is not the entry and
  // removes nothing.
  EXPECT_FALSE(bans.remove(*parse_range("192.0.2.0/24")));
  EXPECT_TRUE(bans.remove(*parse_range("192.0.2.7")));
  EXPECT_TRUE(bans.entries().empty());
}

class BanFileTest : public ::testing::Test {
 protected:
  BanFileTest() {
    char pattern[] = "/tmp/skelvo-bans-XXXXXX";
    // mkdtemp fills in the Xs in place and creates the directory, and the name is then copied into
    // directory.
    directory = mkdtemp(pattern);
    path = directory + "/bans";
  }
  ~BanFileTest() override { std::system(("rm -rf " + directory).c_str()); }

  // Each write truncates the file, so every case reads only its own text.
  void write(const std::string& text) { std::ofstream(path) << text; }

  std::string directory;
  std::string path;
};

TEST_F(BanFileTest, DamagedLineIsReportedWithItsNumber) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // After the path; empty: read.
  };
  // Comments and blank lines are skipped, and a ban ends either forever or at a decimal time. An
  // error carries the path, the line number and not a ban. On any error the list stays empty, so a
  // file is never half read. A last line without a newline is still read, and refused here.
  const Case cases[] = {
      {"good", "# comment\n\n10.0.0.0/8 forever\n192.0.2.7 1800000000\n", ""},
      {"bad address", "# comment\n10.0.0.0/8 forever\n10.0.0.300 forever\n", ":3: not a ban"},
      {"no end", "192.0.2.7\n", ":1: not a ban"},
      {"bad end", "192.0.2.7 soon\n", ":1: not a ban"},
      {"negative end", "192.0.2.7 -5\n", ":1: not a ban"},
      {"extra field", "192.0.2.7 forever x\n", ":1: not a ban"},
      {"cut short", "192.0.2.7 forever\n192.0.", ":2: not a ban"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    BanList bans;
    const std::string error = read_ban_file(path, &bans);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(bans.entries().size(), 2u);
    } else {
      // rfind from position 0 returning 0 checks that the message starts with the path and the
      // line number; it may go on after that.
      EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
      EXPECT_TRUE(bans.entries().empty());
    }
  }
  // With the file gone, reading gives no error and an empty list.
  std::remove(path.c_str());
  BanList none;
  EXPECT_EQ(read_ban_file(path, &none), "");
  EXPECT_TRUE(none.entries().empty());
}

// A crash at any moment of a write leaves the old list or the new one, whole.
TEST_F(BanFileTest, WriteStoppedAfterAnyStepLeavesOldOrNewList) {
  BanList old_list;
  old_list.add({*parse_range("10.0.0.0/8"), 0});
  BanList new_list = old_list;
  new_list.add({*parse_range("192.0.2.0/24"), 1800000000});
  // stop walks every step from the first through kDone, which relies on the enum's values being in
  // step order. The callback returns false on reaching that step, which cuts the write off there.
  // The write still returns no error.
  for (int stop = 0; stop <= static_cast<int>(BanWriteStep::kDone); ++stop) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(write_ban_file(path, old_list), "");
    bool reached = false;
    EXPECT_EQ(write_ban_file(path, new_list,
                             [&](BanWriteStep step) {
                               reached = static_cast<int>(step) == stop;
                               return !reached;
                             }),
              "");
    // reached is reassigned at every step. It stays true only if no step follows the one that
    // returned false, so this also checks that a refusal ends the write.
    EXPECT_TRUE(reached);
    BanList found;
    ASSERT_EQ(read_ban_file(path, &found), "");
    // The file holds the new list exactly when the write got as far as the rename; before that,
    // the old list must read back whole.
    const bool renamed = stop >= static_cast<int>(BanWriteStep::kRenamed);
    EXPECT_EQ(found, renamed ? new_list : old_list);
  }
}

TEST(OperatorTextTest, ControlCharactersAreReplacedOrEscaped) {
  struct Case {
    std::string raw;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x1b[2J\r\n\x7f", "?[2J???", "\"\\u001b[2J\\u000d\\u000a\\u007f\""},
      {"\xe9\x9b", "\xc3\xa9?", "\"\\u00e9\\u009b\""},
      {std::string("a\0b", 3), "a?b", "\"a\\u0000b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitized(c.raw), c.text);
    EXPECT_EQ(json_string(c.raw), c.json);
  }
}

TEST(OperatorTextTest, DurationsAreReadAndShown) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // 0: refused.
  };
  // A duration is a plain number or one with an s, m, h or d suffix; 15m becomes 15 × 60 = 900.
  // Zero, negatives, other suffixes, a bare suffix, empty text and overflow are refused. 3661d is
  // refused while 7d is read, so there is an upper bound between the two.
  const Case cases[] = {{"90", 90},     {"90s", 90}, {"15m", 900}, {"2h", 7200},
                        {"7d", 604800}, {"0", 0},    {"-5", 0},    {"5x", 0},
                        {"m", 0},       {"", 0},     {"3661d", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t seconds = 0;
    // The return value says whether the text was accepted, and seconds is only checked when it
    // was.
    EXPECT_EQ(parse_duration(c.text, &seconds), c.seconds != 0);
    if (c.seconds != 0) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
  EXPECT_EQ(format_duration(5), "5s");
  // 3725 is 3600 + 120 + 5. 90061 is 86400 + 3600 + 60 + 1, which adds a days unit in front.
  EXPECT_EQ(format_duration(3725), "1h 2m 5s");
  EXPECT_EQ(format_duration(90061), "1d 1h 1m 1s");
}

}  // namespace
