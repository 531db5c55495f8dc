// Fuzz target: the two number readers and the two in-place word readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int n = parseInteger(text.c_str());
  if (n != kBadNumber && (n > 999999999 || n < -999999999))
    abort();
  int m = parseThousandths(text.c_str());
  if (m != kBadNumber && (m > 999999999 || m < -999999999))
    abort();

  for (int longWords = 0; longWords < 2; ++longWords) {
    std::string copy = text;
    char *rest = copy.data();
    size_t limit = longWords ? kLongWordMax : kWordMax;
    // Each call takes at least one character off a text that is not blank.
    for (size_t round = 0; round <= size + 1; ++round) {
      char word[kLongWordMax + 1];
      size_t before = strlen(rest);
      if (longWords)
        nextLongWord(rest, word);
      else
        nextWord(rest, word);
      if (strlen(word) > limit || strchr(word, ' ') != nullptr)
        abort();
      if (word[0] == '\0')
        break;
      if (strlen(rest) >= before)
        abort();
    }
  }
  return 0;
}
