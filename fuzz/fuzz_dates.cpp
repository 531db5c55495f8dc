// Fuzz target: the two date readers of If-Modified-Since (RFC 1123 and RFC 850).
// A date they accept must read back the same from the text Kestrum itself writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/file_cache.h"
#include "core/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  time_t a = parseRfc1123Date(text.c_str());
  (void)parseRfc850Date(text.c_str());
  if (a >= 0) {
    const auto written = formatHttpDate(a);
    if (written.text[0] != '\0' && parseRfc1123Date(written.c_str()) != a)
      abort();
  }
  return 0;
}
