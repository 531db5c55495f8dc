// Fuzz target: the word reader of the filter's commands. Words hold no blank, keep
// to their length, and reading always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commands/command_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte is kept back as the reader choices, so an input of one byte reads words from an
  // empty text.
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  CommandWords words(text);
  uint8_t choices = data[0];
  // Each round that yields a word must shorten the rest, so length plus two rounds is enough for
  // any reading that ends.
  for (size_t round = 0; round <= text.size() + 1; ++round) {
    size_t before = words.rest().size();
    // Two bits per round pick the reader, repeating every four rounds: choices 0x27 gives kinds 3,
    // 1, 2, 0, and kind 3 also reads a long word.
    int kind = (choices >> (2 * (round % 4))) & 3;
    CommandWord word = kind == 0 ? words.next() : kind == 1 ? words.nextUpper() : words.nextLong();
    size_t limit = kind >= 2 ? kLongWordMax : kWordMax;
    if (word.size() > limit || word.view().find(' ') != std::string_view::npos ||
        strlen(word.c_str()) > word.size())
      abort();
    (void)words.restIsBlank();
    std::string_view trimmed = words.restTrimmed();
    if (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.back() == ' '))
      abort();
    // An empty word is allowed only when nothing but blanks is left, and it ends the reading.
    if (word.empty()) {
      if (!words.restIsBlank())
        abort();
      break;
    }
    if (words.rest().size() >= before)
      abort();
  }
  CommandText copy(text);
  if (copy.size() > static_cast<size_t>(kCommandMax) || strlen(copy.c_str()) > copy.size())
    abort();
  return 0;
}
