/*
 * Splits command text into blank-separated words. `CommandWords::take` skips leading blanks,
 * copies at most a length limit into a `CommandWord` and consumes one following blank. The rest
 * stays a view into the caller's text, which must outlive the reader.
 */
#include "commands/command_words.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kBlank = ' ';

char asciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

CommandWord::CommandWord(std::string_view text) noexcept
    : length_(std::min(text.size(), static_cast<std::size_t>(kLongWordMax))) {
  if (length_ > 0)
    std::memcpy(text_, text.data(), length_);
  text_[length_] = '\0';
}

bool CommandWord::is(std::string_view keyword) const noexcept {
  // The two-range std::equal also requires equal lengths, so "RES" does not match "RESET".
  return std::equal(keyword.begin(), keyword.end(), text_, text_ + length_,
                    [](char a, char b) { return asciiUpper(a) == asciiUpper(b); });
}

void CommandWord::toUpper() noexcept {
  upperCase(text_);
}

CommandWord CommandWords::take(std::size_t limit) noexcept {
  // When only blanks are left, npos is clamped to the end and the word is empty. "  abc def" with
  // limit 50 gives start 2, end 5, the word "abc" and the rest "def".
  const std::size_t start = std::min(rest_.find_first_not_of(kBlank), rest_.size());
  std::size_t end = start;
  // A 60-character word under limit 50 stops after 50 characters; its last 10 stay at the front of
  // the rest.
  while (end < rest_.size() && rest_[end] != kBlank && end - start < limit)
    ++end;
  CommandWord word(rest_.substr(start, end - start));
  if (end < rest_.size() && rest_[end] == kBlank)
    ++end;
  rest_.remove_prefix(end);
  return word;
}

CommandWord CommandWords::next() noexcept {
  return take(kWordMax);
}

CommandWord CommandWords::nextUpper() noexcept {
  CommandWord word = take(kWordMax);
  word.toUpper();
  return word;
}

CommandWord CommandWords::nextLong() noexcept {
  return take(kLongWordMax);
}

bool CommandWords::restIsBlank() const noexcept {
  return rest_.find_first_not_of(kBlank) == std::string_view::npos;
}

std::string_view CommandWords::restTrimmed() const noexcept {
  const std::size_t start = rest_.find_first_not_of(kBlank);
  if (start == std::string_view::npos)
    return {};
  return rest_.substr(start, rest_.find_last_not_of(kBlank) - start + 1);
}

CommandText::CommandText(std::string_view text) noexcept
    : length_(std::min(text.size(), static_cast<std::size_t>(kCommandMax))) {
  if (length_ > 0)
    std::memcpy(text_, text.data(), length_);
  text_[length_] = '\0';
}
