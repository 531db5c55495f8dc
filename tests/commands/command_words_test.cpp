// The command word reader: words, their limits, the rest of the text and keyword
// comparison.
#include "commands/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Which reader a step calls: next, nextUpper or nextLong.
enum class Take { word, upper, longWord };

// One call on the reader and what it must leave behind.
struct Step {
  Take take;
  std::string word; // the word taken
  std::string rest; // the rest of the text after it
};

CommandWord take(CommandWords &words, Take how) {
  switch (how) {
  case Take::upper:
    return words.nextUpper();
  case Take::longWord:
    return words.nextLong();
  default:
    return words.next();
  }
}

TEST(CommandWordsTest, WordsAndTheRestOfTheText) {
  const std::string x60(60, 'x');
  const std::string y130 = std::string(130, 'y') + " z";
  struct Case {
    const char *name;
    std::string text;
    std::vector<Step> steps;
  };
  // Leading blanks are skipped and one blank after a word is taken, so "SET  LIMITCLIENTS 5"
  // leaves " LIMITCLIENTS 5". Only the blank separates words; a tab stays in the word. next cuts a
  // word at 50 characters and nextLong at 120, leaving the rest of the word as the next one with
  // no blank taken; a word of exactly 50 still takes its blank. An exhausted text keeps giving
  // empty words.
  const Case cases[] = {
      {"empty text", "", {{Take::word, "", ""}, {Take::word, "", ""}}},
      {"only blanks", "    ", {{Take::word, "", ""}}},
      {"one blank taken after a word",
       "SET  LIMITCLIENTS 5",
       {{Take::word, "SET", " LIMITCLIENTS 5"},
        {Take::word, "LIMITCLIENTS", "5"},
        {Take::word, "5", ""}}},
      {"leading and trailing blanks",
       "   a    b  ",
       {{Take::word, "a", "   b  "}, {Take::word, "b", " "}, {Take::word, "", ""}}},
      {"a tab is part of a word",
       "a\tb c\t",
       {{Take::word, "a\tb", "c\t"}, {Take::word, "c\t", ""}}},
      {"a longer word is split at 50",
       x60 + " end",
       {{Take::word, std::string(50, 'x'), std::string(10, 'x') + " end"},
        {Take::word, std::string(10, 'x'), "end"}}},
      {"a word of exactly 50 takes its blank",
       std::string(50, 'w') + "  v",
       {{Take::word, std::string(50, 'w'), " v"}}},
      {"a long word is split at 120",
       y130,
       {{Take::longWord, std::string(120, 'y'), std::string(10, 'y') + " z"},
        {Take::longWord, std::string(10, 'y'), "z"}}},
      {"a long word keeps 60 characters", x60, {{Take::longWord, x60, ""}}},
      {"upper case", "file Name x", {{Take::upper, "FILE", "Name x"}, {Take::upper, "NAME", "x"}}},
  };
  // c_str, view and empty must agree on every word, and rest shows where the next call starts.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CommandWords words(c.text);
    for (const Step &step : c.steps) {
      const CommandWord word = take(words, step.take);
      EXPECT_EQ(std::string(word.c_str()), step.word);
      EXPECT_EQ(std::string(word.view()), step.word);
      EXPECT_EQ(word.empty(), step.word.empty());
      EXPECT_EQ(std::string(words.rest()), step.rest);
    }
  }
}

// The reader takes the same words as nextWord and nextLongWord, which change their
// text in place, and leaves the same rest.
TEST(CommandWordsTest, AgreesWithTheInPlaceReaders) {
  const std::string texts[] = {
      "",
      " ",
      "FILE TYPE text/html NAME /www/a b.html ",
      "  \t a\t\tb   c",
      std::string(51, 'a') + std::string(3, ' ') + std::string(121, 'b') + " c",
      std::string(200, 'q'),
  };
  for (const std::string &text : texts) {
    for (const bool longWords : {false, true}) {
      SCOPED_TRACE(text + (longWords ? " [long]" : ""));
      // nextWord and nextLongWord work on a NUL-terminated buffer and leave the unread text at its
      // start, which is what rest is compared with.
      std::vector<char> inPlace(text.begin(), text.end());
      inPlace.push_back('\0');
      CommandWords words(text);
      // Ten calls run past the last word of every text, so reading after the end is compared too.
      for (int i = 0; i < 10; ++i) {
        // Room for kLongWordMax characters and a NUL.
        char expected[kLongWordMax + 1];
        (longWords ? nextLongWord : nextWord)(inPlace.data(), expected);
        const CommandWord word = longWords ? words.nextLong() : words.next();
        EXPECT_STREQ(word.c_str(), expected);
        EXPECT_EQ(std::string(words.rest()), std::string(inPlace.data()));
      }
    }
  }
}

// Trimming removes blanks only, so a lone tab stays and that text is not blank.
TEST(CommandWordsTest, RestTrimmedAndBlank) {
  struct Case {
    const char *text;
    const char *trimmed;
    bool blank;
  };
  const Case cases[] = {
      {"", "", true},      {"    ", "", true}, {"  /www/a b.html  ", "/www/a b.html", false},
      {"\t", "\t", false}, {"x", "x", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const CommandWords words(c.text);
    EXPECT_EQ(std::string(words.restTrimmed()), c.trimmed);
    EXPECT_EQ(words.restIsBlank(), c.blank);
  }
}

// Equal only with the same length and the same letters ignoring case; two empty strings match.
TEST(CommandWordsTest, KeywordsCompareWithoutRegardToCase) {
  struct Case {
    const char *word;
    const char *keyword;
    bool same;
  };
  const Case cases[] = {
      {"name", "NAME", true},   {"NaMe", "NAME", true},    {"NAME", "NAME", true},
      {"NAMES", "NAME", false}, {"NAM", "NAME", false},    {"", "NAME", false},
      {"", "", true},           {"na\tme", "NAME", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.keyword);
    EXPECT_EQ(CommandWord(c.word).is(c.keyword), c.same);
  }
}

// A CommandText keeps at most kCommandMax characters and its own terminator, so a view cut from a
// longer string gives just "abc", and an empty view gives an empty string.
TEST(CommandWordsTest, TextCopiesAreCutAtTheCommandLimit) {
  const std::string text(kCommandMax + 5, 't');
  const CommandText copy(text);
  EXPECT_EQ(copy.size(), static_cast<std::size_t>(kCommandMax));
  EXPECT_EQ(std::string(copy.c_str()), text.substr(0, kCommandMax));
  const CommandText part(std::string_view("abc def").substr(0, 3));
  EXPECT_STREQ(part.c_str(), "abc");
  EXPECT_STREQ(CommandText(std::string_view()).c_str(), "");
}

} // namespace
