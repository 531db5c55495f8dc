// The one word reader of the filter's commands.
//
// `CommandWords` reads a command's text from the front, word by word, without
// changing it. Only the blank (0x20) separates words; a TAB is part of a word.
// Leading blanks are skipped, and taking a word also takes the one blank after it,
// so the rest keeps any further leading blanks: a command that takes "the rest of
// the text" (a file name, a header line, a SAY text) sees it as the filter wrote it.
// A word is at most 50 characters (120 for a TYPE value); a longer one is split, its
// first part forming the word and its remainder staying at the front of the rest.
// Keywords compare without regard to case.
//
// `CommandWord` and `CommandText` hold NUL-terminated copies, so that a word or a
// piece of the text can fill a message's %s or name a file.
//
// Plain values on the caller's stack with no shared state: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/codes.h"
#include "core/helpers.h"

// One word taken from a command text: at most kLongWordMax characters.
class CommandWord {
public:
  CommandWord() noexcept = default;
  // Keeps the first kLongWordMax characters of `text`.
  explicit CommandWord(std::string_view text) noexcept;

  [[nodiscard]] const char *c_str() const noexcept { return text_; }
  [[nodiscard]] std::string_view view() const noexcept { return {text_, length_}; }
  [[nodiscard]] std::size_t size() const noexcept { return length_; }
  [[nodiscard]] bool empty() const noexcept { return length_ == 0; }
  // True when the word is `keyword`, compared without regard to case.
  [[nodiscard]] bool is(std::string_view keyword) const noexcept;
  // Turns the word into upper case, as keywords are compared and reported.
  void toUpper() noexcept;

private:
  char text_[kLongWordMax + 1] = "";
  std::size_t length_ = 0;
};

// Reads words off the front of a command's text.
class CommandWords {
public:
  explicit CommandWords(std::string_view text) noexcept : rest_(text) {}

  // The next word of at most kWordMax characters; empty when none is left.
  [[nodiscard]] CommandWord next() noexcept;
  // The next word in upper case.
  [[nodiscard]] CommandWord nextUpper() noexcept;
  // The next word of at most kLongWordMax characters (a TYPE value).
  [[nodiscard]] CommandWord nextLong() noexcept;

  // Everything after the last word taken and the one blank after it.
  [[nodiscard]] std::string_view rest() const noexcept { return rest_; }
  // True when nothing but blanks is left.
  [[nodiscard]] bool restIsBlank() const noexcept;
  // The rest without its leading and trailing blanks; blanks inside stay.
  [[nodiscard]] std::string_view restTrimmed() const noexcept;

private:
  CommandWord take(std::size_t limit) noexcept;

  std::string_view rest_; // not yet read
};

// A NUL-terminated copy of a piece of command text, cut at kCommandMax characters.
class CommandText {
public:
  explicit CommandText(std::string_view text) noexcept;
  CommandText(const CommandText &) = delete;
  CommandText &operator=(const CommandText &) = delete;

  [[nodiscard]] const char *c_str() const noexcept { return text_; }
  [[nodiscard]] std::size_t size() const noexcept { return length_; }
  // The copy itself, for an older reader that consumes its words in place.
  [[nodiscard]] char *data() noexcept { return text_; }

private:
  char text_[kCommandMax + 1];
  std::size_t length_;
};
