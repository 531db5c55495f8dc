// The If-Modified-Since date readers and the file command cache.
#include "commands/file_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/server_state.h"
#include "net/transdata.h"

namespace {

// expected is the time in seconds, or a negative code naming the check that failed.
struct DateCase {
  const char *name;
  const char *text;
  time_t expected;
};

// The codes: -1 for a non-positive result, -2 for the wrong form, -3 for junk after, -4 for a
// missing comma, -5 for a zone other than GMT, -6 to -10 for a bad day, year, hour, minute or
// second, and -11 for an unknown or wrongly cased month. Trailing blanks are allowed. Second 60 is
// accepted and yields 1483228800, the start of the next day. 2089 lies past the 32-bit range.
TEST(DateReaders, Rfc1123) {
  const DateCase cases[] = {
      {"example", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"trailing blanks", "Sun, 06 Nov 1994 08:49:37 GMT   ", 784111777},
      {"leap second", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"far future", "Wed, 01 Jun 2089 00:00:00 GMT", 3768422400},
      {"epoch is not positive", "Thu, 01 Jan 1970 00:00:00 GMT", -1},
      {"empty", "", -2},
      {"asctime form", "Sun Nov  6 08:49:37 1994", -2},
      {"junk after", "Sun, 06 Nov 1994 08:49:37 GMT x", -3},
      {"no comma", "Sun; 06 Nov 1994 08:49:37 GMT", -4},
      {"not GMT", "Sun, 06 Nov 1994 08:49:37 UTC", -5},
      {"day 0", "Sun, 00 Nov 1994 08:49:37 GMT", -6},
      {"day 32", "Sun, 32 Nov 1994 08:49:37 GMT", -6},
      {"day not a number", "Sun, 0x Nov 1994 08:49:37 GMT", -6},
      {"year 1899", "Sun, 06 Nov 1899 08:49:37 GMT", -7},
      {"hour 24", "Sun, 06 Nov 1994 24:49:37 GMT", -8},
      {"minute 60", "Sun, 06 Nov 1994 08:60:37 GMT", -9},
      {"second 62", "Sun, 06 Nov 1994 08:49:62 GMT", -10},
      {"unknown month", "Sun, 06 Xov 1994 08:49:37 GMT", -11},
      {"month is case-sensitive", "Sun, 06 nov 1994 08:49:37 GMT", -11},
  };
  for (const DateCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRfc1123Date(c.text), c.expected);
  }
}

TEST(DateReaders, Rfc1123MonthNames) {
  const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Noon on the 15th of each month of 2000. The gaps equal the month lengths: Jan to Feb is
  // 2678400 s (31 days), Feb to Mar is 2505600 s (29 days, since 2000 is a leap year).
  const time_t expected[] = {947937600, 950616000, 953121600, 955800000, 958392000, 961070400,
                             963662400, 966340800, 969019200, 971611200, 974289600, 976881600};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(months[i]);
    const std::string text = std::string("Wed, 15 ") + months[i] + " 2000 12:00:00 GMT";
    EXPECT_EQ(parseRfc1123Date(text.c_str()), expected[i]);
  }
}

// Here the asctime form fails as -4, not -2, so the checks run in a different order than in the
// RFC 1123 reader. A two-digit year below 90 becomes 20xx (15 gives 2015) and 99 gives 1999. No
// blank is needed after the comma.
TEST(DateReaders, Rfc850) {
  const DateCase cases[] = {
      {"example", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"no blank after comma", "Sunday,06-Nov-94 08:49:37 GMT", 784111777},
      {"trailing blanks", "Sunday, 06-Nov-94 08:49:37 GMT  ", 784111777},
      {"year below 90 is 20xx", "Thursday, 01-Jan-15 00:00:00 GMT", 1420070400},
      {"year 99 is 1999", "Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"asctime form", "Sun Nov  6 08:49:37 1994", -4},
      {"too short", "Sunday, 06-Nov-94 08:49", -2},
      {"junk after", "Sunday, 06-Nov-94 08:49:37 GMTx", -3},
      {"not GMT", "Sunday, 06-Nov-94 08:49:37 EST", -5},
      {"day 0", "Sunday, 00-Nov-94 08:49:37 GMT", -6},
      {"negative year", "Sunday, 06-Nov--1 08:49:37 GMT", -7},
      {"hour 25", "Sunday, 06-Nov-94 25:49:37 GMT", -8},
      {"minute 99", "Sunday, 06-Nov-94 08:99:37 GMT", -9},
      {"second 70", "Sunday, 06-Nov-94 08:49:70 GMT", -10},
      {"unknown month", "Sunday, 06-Xyz-94 08:49:37 GMT", -11},
  };
  for (const DateCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRfc850Date(c.text), c.expected);
  }
}

// Each test starts from an empty cache with lookups switched on.
class FileCacheTest : public ::testing::Test {
protected:
  // Flushing in both SetUp and TearDown, and setting fastFile back to 0, keeps cached entries and
  // the switch from leaking into other tests.
  void SetUp() override {
    flushFileCache();
    state.fastFile = 1;
  }
  void TearDown() override {
    flushFileCache();
    state.fastFile = 0;
  }
  // selector points into the local copy only for the duration of the call.
  bool store(const char *selector, const std::string &text) {
    std::string key = selector;
    t_.selector = key.data();
    return fileCacheStore(&t_, text.c_str());
  }
  // The replayed command for `selector`, or "" when the cache has none.
  std::string lookup(const char *selector) {
    // The buffer is filled with 'x' first, so the check below requires a miss to write an empty
    // string rather than leave the buffer untouched.
    std::string key = selector;
    t_.selector = key.data();
    char command[kCommandMax + 1];
    std::memset(command, 'x', sizeof command);
    const bool found = fileCacheLookup(&t_, command);
    EXPECT_EQ(found, command[0] != '\0');
    return command;
  }

  TRANSDATA t_{};
};

// Each byte counts as unsigned: 7*b+5, summed, mod 31. "a" gives 684 % 31 = 2. "\xff" counts as
// 255, giving 1790 % 31 = 23.
TEST_F(FileCacheTest, HashSumsUnsignedBytes) {
  EXPECT_EQ(fileCacheHash(""), 0);
  EXPECT_EQ(fileCacheHash("a"), (7 * 97 + 5) % 31);
  EXPECT_EQ(fileCacheHash("ab"), (7 * 97 + 5 + 7 * 98 + 5) % 31);
  EXPECT_EQ(fileCacheHash("\xff"), (7 * 255 + 5) % 31);
}

// A hit replays the stored operands after "FILE NOCACHE ". Selectors must match exactly, case
// included, and with fastFile 0 every lookup misses.
TEST_F(FileCacheTest, ReplaysStoredOperandsForTheSameSelectorOnly) {
  ASSERT_TRUE(store("/a", "TYPE text/html NAME /www/a.html"));
  EXPECT_EQ(lookup("/a"), "FILE NOCACHE TYPE text/html NAME /www/a.html");
  EXPECT_EQ(lookup("/A"), "");
  EXPECT_EQ(lookup("/a/"), "");
  EXPECT_EQ(lookup(""), "");
  state.fastFile = 0;
  EXPECT_EQ(lookup("/a"), "");
}

// Both a shorter and a longer replacement text must replay whole.
TEST_F(FileCacheTest, ReplacesTextOfTheSameSelector) {
  ASSERT_TRUE(store("/a", "NAME /www/long-name.html"));
  ASSERT_TRUE(store("/a", "NAME /www/b"));
  EXPECT_EQ(lookup("/a"), "FILE NOCACHE NAME /www/b");
  ASSERT_TRUE(store("/a", "TYPE text/plain NAME /www/much-longer-name.txt"));
  EXPECT_EQ(lookup("/a"), "FILE NOCACHE TYPE text/plain NAME /www/much-longer-name.txt");
}

// fits is exactly kFileCacheReplayMax characters long and its replay, with the 13-character
// prefix, must be 1000 long. One more character still stores but never replays.
TEST_F(FileCacheTest, LongTextsAreNeverReplayed) {
  const std::string fits = "NAME " + std::string(kFileCacheReplayMax - 5, 'f');
  const std::string tooLong = "NAME " + std::string(kFileCacheReplayMax - 4, 'g');
  ASSERT_TRUE(store("/fits", fits));
  ASSERT_TRUE(store("/long", tooLong));
  const std::string replay = lookup("/fits");
  EXPECT_EQ(replay.size(), 1000u);
  EXPECT_EQ(replay, "FILE NOCACHE " + fits);
  EXPECT_EQ(lookup("/long"), "");
}

// kFileCacheLimit + 1 distinct selectors are stored. Exactly one must be missing, and it must be
// the first key stored in its hash bucket.
TEST_F(FileCacheTest, EvictsOneOldestEntryOfABucketBeyondTheLimit) {
  std::vector<std::string> keys;
  for (int i = 0; i <= kFileCacheLimit; ++i)
    keys.push_back("/s" + std::to_string(i));
  for (const std::string &key : keys)
    ASSERT_TRUE(store(key.c_str(), "NAME " + key));
  std::vector<int> missing;
  for (int i = 0; i <= kFileCacheLimit; ++i) {
    const std::string replay = lookup(keys[i].c_str());
    if (replay.empty()) {
      missing.push_back(i);
      continue;
    }
    EXPECT_EQ(replay, "FILE NOCACHE NAME " + keys[i]);
  }
  ASSERT_EQ(missing.size(), 1u);
  // The evicted entry is the oldest of its bucket: no earlier key shares it.
  const int bucket = fileCacheHash(keys[missing[0]].c_str());
  for (int i = 0; i < missing[0]; ++i)
    EXPECT_NE(fileCacheHash(keys[i].c_str()), bucket) << keys[i];
}

TEST_F(FileCacheTest, FlushRemovesEverything) {
  ASSERT_TRUE(store("/a", "NAME a"));
  ASSERT_TRUE(store("/b", "NAME b"));
  flushFileCache();
  EXPECT_EQ(lookup("/a"), "");
  EXPECT_EQ(lookup("/b"), "");
  ASSERT_TRUE(store("/a", "NAME c"));
  EXPECT_EQ(lookup("/a"), "FILE NOCACHE NAME c");
}

// Four threads each make 300 passes over 150 shared keys and flush at i = 0, 97, 194 and 291.
// Another thread's flush can cause a miss, so only hits are checked. Texts end in up to 19 'z's,
// so only the prefix up to the key is compared.
TEST_F(FileCacheTest, ThreadsShareTheCacheSafely) {
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([n] {
      for (int i = 0; i < 300; ++i) {
        TRANSDATA t{};
        std::string key = "/t" + std::to_string((n * 7 + i) % 150);
        t.selector = key.data();
        const std::string text = "NAME " + key + std::string(static_cast<size_t>(i % 20), 'z');
        fileCacheStore(&t, text.c_str());
        char command[kCommandMax + 1];
        if (fileCacheLookup(&t, command)) {
          const std::string expected = "FILE NOCACHE NAME " + key;
          EXPECT_EQ(std::strncmp(command, expected.c_str(), expected.size()), 0);
        }
        if (i % 97 == 0)
          flushFileCache();
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
}

} // namespace
