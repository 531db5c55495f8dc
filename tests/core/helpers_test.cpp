/*
 * Exercises the text, number and time helpers with fixed inputs: word splitting with length
 * limits, blank and case tests, strict integer and thousandths parsing, seconds formatting, hex
 * digits, the random step, default extensions, ring averages and date formatting. The time tests
 * set TZ and read the global state record directly, with no fixture.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/server_state.h"

namespace {

// Calls take until the text is empty and collects each word; the guard of 20 calls stops a taker
// that never empties the text, and the 130-byte word holds the 120 characters nextLongWord returns
// plus the terminator.
std::vector<std::string> words(const char *input, void (*take)(char *, char *)) {
  std::vector<char> text(input, input + std::strlen(input) + 1);
  std::vector<std::string> result;
  char word[130];
  for (int guard = 0; guard < 20 && text[0] != '\0'; ++guard) {
    take(text.data(), word);
    result.emplace_back(word);
  }
  return result;
}

// nextWord skips leading blanks, copies one word and removes only the single blank after it, so
// the second blank before LIMITCLIENTS stays in the text.
TEST(NextWord, WalksThroughWordsKeepingExtraBlanks) {
  char text[] = "  SET  LIMITCLIENTS 5";
  char word[51];
  nextWord(text, word);
  EXPECT_STREQ(word, "SET");
  EXPECT_STREQ(text, " LIMITCLIENTS 5");
  nextWord(text, word);
  EXPECT_STREQ(word, "LIMITCLIENTS");
  EXPECT_STREQ(text, "5");
  nextWord(text, word);
  EXPECT_STREQ(word, "5");
  EXPECT_STREQ(text, "");
}

// A word past the limit is cut: nextWord returns 50 characters and nextLongWord 120, and the rest
// stays at the front of the text as the next word.
TEST(NextWord, SplitsLongWordsAtTheLimit) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(words(sixty.c_str(), nextWord),
            (std::vector<std::string>{std::string(50, 'x'), std::string(10, 'x')}));
  const std::string long130 = std::string(130, 'y') + " z";
  EXPECT_EQ(words(long130.c_str(), nextLongWord),
            (std::vector<std::string>{std::string(120, 'y'), std::string(10, 'y'), "z"}));
}

TEST(NextWord, TabIsPartOfAWordAndBlanksAloneEmptyTheText) {
  EXPECT_EQ(words("a\tb c", nextWord), (std::vector<std::string>{"a\tb", "c"}));
  char blanks[] = "    ";
  char word[51] = "junk";
  nextWord(blanks, word);
  EXPECT_STREQ(word, "");
  EXPECT_STREQ(blanks, "");
}

TEST(Text, BlankAndCaseRules) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank("   "));
  // Only the space is blank; a tab makes the text non-blank.
  EXPECT_FALSE(isBlank(" \t "));
  EXPECT_TRUE(equalsIgnoreCase("LimitClients", "LIMITCLIENTS"));
  EXPECT_FALSE(equalsIgnoreCase("LIMIT", "LIMITS"));
  EXPECT_FALSE(equalsIgnoreCase("LIMITS", "LIMIT"));
  char text[] = "body 1a";
  upperCase(text);
  EXPECT_STREQ(text, "BODY 1A");
}

// An optional sign and one to nine digits, nothing more: ten digits, a space, a lone sign, a point
// or a hex prefix give kBadNumber.
TEST(Numbers, ParseInteger) {
  struct Case {
    const char *text;
    int expected;
  } cases[] = {
      {"007", 7},
      {"+5", 5},
      {"-0", 0},
      {"-42", -42},
      {"999999999", 999999999},
      {"-999999999", -999999999},
      {"1 ", kBadNumber},
      {"1234567890", kBadNumber},
      {"", kBadNumber},
      {"-", kBadNumber},
      {"+", kBadNumber},
      {"1.0", kBadNumber},
      {" 1", kBadNumber},
      {"0x10", kBadNumber},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger(c.text), c.expected);
  }
}

// Up to six integer and three fraction digits become thousandths, as 1.5 gives 1500; a seventh
// integer digit, a fourth fraction digit, a second point or an exponent is refused.
TEST(Numbers, ParseThousandths) {
  struct Case {
    const char *text;
    int expected;
  } cases[] = {
      {"1.5", 1500},
      {"2", 2000},
      {".25", 250},
      {"1.", 1000},
      {"-1.5", -1500},
      {"+0.001", 1},
      {"999999.999", 999999999},
      {"1234567", kBadNumber},
      {"1.2345", kBadNumber},
      {"1.2.3", kBadNumber},
      {"", kBadNumber},
      {".", kBadNumber},
      {"-", kBadNumber},
      {"1e3", kBadNumber},
      {"1 ", kBadNumber},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseThousandths(c.text), c.expected);
  }
}

// Trailing fraction zeros are dropped (10 gives 0.01), and both int extremes format without
// overflow.
TEST(Numbers, FormatSeconds) {
  struct Case {
    int ms;
    const char *expected;
  } cases[] = {{1500, "1.5"},
               {2000, "2"},
               {5, "0.005"},
               {0, "0"},
               {-1500, "-1.5"},
               {333, "0.333"},
               {10, "0.01"},
               {2147483647, "2147483.647"},
               {-2147483647 - 1, "-2147483.648"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_STREQ(formatSeconds(c.ms).c_str(), c.expected);
  }
}

TEST(Numbers, HexDigitsAndRandom) {
  EXPECT_EQ(hexDigitValue('0'), 0u);
  EXPECT_EQ(hexDigitValue('9'), 9u);
  EXPECT_EQ(hexDigitValue('a'), 10u);
  EXPECT_EQ(hexDigitValue('F'), 15u);
  EXPECT_EQ(hexDigitValue('g'), 255u);
  EXPECT_EQ(hexDigitValue('\0'), 255u);
  // From seed 0 the first step stores 1 and returns 1; the second returns 1664526 mod 1000, which
  // is 526.
  unsigned seed = 0;
  EXPECT_EQ(nextRandom(1000, seed), 1u);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(nextRandom(1000, seed), 1664526u % 1000);
}

// Returns 1 when the extension is added, 0 when the name already holds a dot, even a leading one,
// and -1 when the result would pass 255 characters: 252 + 1 + 3 is 256, so the name is left alone,
// while 251 + 4 is exactly 255.
TEST(Names, AddDefaultExtension) {
  char name[256] = "KeFilter";
  EXPECT_EQ(addDefaultExtension(name, "80"), 1);
  EXPECT_STREQ(name, "KeFilter.80");
  char dotted[256] = ".profile";
  EXPECT_EQ(addDefaultExtension(dotted, "cmd"), 0);
  EXPECT_STREQ(dotted, ".profile");
  char full[256];
  std::memset(full, 'n', 252);
  full[252] = '\0';
  EXPECT_EQ(addDefaultExtension(full, "abc"), -1);
  EXPECT_EQ(std::strlen(full), 252u);
  full[251] = '\0';
  EXPECT_EQ(addDefaultExtension(full, "abc"), 1);
  EXPECT_EQ(std::strlen(full), 255u);
}

// The calls read as ring, samples stored, next slot and samples wanted, averaging the most recent
// of them before the next slot: 10, 20, 60 give 30, the last two give (20 + 60) / 2 = 40, and none
// stored gives 0.
TEST(Rings, AverageOfTheMostRecentSamples) {
  int32_t ring[100] = {};
  ring[0] = 10;
  ring[1] = 20;
  ring[2] = 60;
  EXPECT_EQ(ringAverage(ring, 3, 3, 100), 30);
  EXPECT_EQ(ringAverage(ring, 3, 3, 2), 40);
  EXPECT_EQ(ringAverage(ring, 0, 3, 100), 0);
  // Wraps backwards from slot 0 to slot 99.
  ring[99] = 100;
  // With slot 1 next, the two latest are slots 0 and 99: (10 + 100) / 2 = 55.
  EXPECT_EQ(ringAverage(ring, 150, 1, 2), 55);
  // Each sample counts at most 21,474,836 so a full ring cannot overflow.
  int32_t big[100];
  for (auto &v : big)
    v = 2000000000;
  EXPECT_EQ(ringAverage(big, 100, 0, 100), 21474836);
}

TEST(Times, FormatsInGmtAndLocalTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_STREQ(formatHttpDate(784111777).c_str(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(formatStamp(784111777).c_str(), "19941106084937");
  EXPECT_STREQ(formatDisplayTime(784111777).c_str(), "1994.11.06 08:49:37");
  // The last second of year 9999 is shown; a time past it is not.
  EXPECT_STREQ(formatHttpDate(253402300799).c_str(), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_STREQ(formatHttpDate(253402300800).c_str(), "");
  EXPECT_STREQ(formatDisplayTime(253402300800).c_str(), "");
}

// setTimeZone reads TZ into the global state: a zone sets gmtSet and an offset of -5 or -4 hours,
// depending on daylight time when the test runs, while a blank TZ clears both.
TEST(Times, TimeZoneRule) {
  setenv("TZ", "EST5EDT", 1);
  setTimeZone();
  EXPECT_EQ(state.gmtSet, 1);
  EXPECT_TRUE(state.gmtOffset == -5 * 3600 || state.gmtOffset == -4 * 3600);
  setenv("TZ", "   ", 1);
  setTimeZone();
  EXPECT_EQ(state.gmtSet, 0);
  EXPECT_EQ(state.gmtOffset, 0);
  setenv("TZ", "UTC0", 1);
  setTimeZone();
  EXPECT_EQ(state.gmtSet, 1);
  EXPECT_EQ(state.gmtOffset, 0);
}

} // namespace
