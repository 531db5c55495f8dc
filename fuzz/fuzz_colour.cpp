// Fuzz target: colour names of the window-state text. Any name Kestrum writes must
// read back as the same colour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/colour_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  uint32_t value = colourValue(text.c_str());
  if (value != kNoColour) {
    char name[40];
    uint32_t rgb = value & 0xFFFFFFu;
    if (colourValue(colourName(rgb, name)) != rgb)
      abort();
  }
  return 0;
}
