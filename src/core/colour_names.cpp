#include "core/colour_names.h"

#include <cctype>
#include <cstdio>

#include "core/helpers.h"

namespace {

struct NamedColour {
  const char *name;
  uint32_t value;
};

// Where a value has several names, the first is the one written.
constexpr NamedColour kColours[] = {
    {"WHITE", 0xFFFFFF},    {"RED", 0xFF0000},           {"GREEN", 0x00FF00},
    {"BLUE", 0x0000FF},     {"PINK", 0xFF00FF},          {"MAGENTA", 0xFF00FF},
    {"CYAN", 0x00FFFF},     {"TURQUOISE", 0x00FFFF},     {"YELLOW", 0xFFFF00},
    {"GRAY", 0x7F7F7F},     {"GREY", 0x7F7F7F},          {"BLACK", 0x000000},
    {"DARKRED", 0x7F0000},  {"DARKGREEN", 0x007F00},     {"DARKBLUE", 0x00007F},
    {"PURPLE", 0x7F007F},   {"DARKPINK", 0x7F007F},      {"DARKMAGENTA", 0x7F007F},
    {"DARKCYAN", 0x007F7F}, {"DARKTURQUOISE", 0x007F7F}, {"BROWN", 0x7F7F00},
    {"PALEGRAY", 0xD0D0D0}, {"PALEGREY", 0xD0D0D0},      {"BACKGROUND", 0xFFFFBB},
};

// Reads the digits after `letter` at `*p`; false unless the letter is there and at
// least one digit follows. Large numbers wrap, as unsigned arithmetic does.
bool readPart(const char *&p, char letter, uint32_t &part) {
  if (*p != letter)
    return false;
  ++p;
  if (!isdigit(static_cast<unsigned char>(*p)))
    return false;
  part = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    part = part * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  return true;
}

} // namespace

char *colourName(uint32_t rgb, char *buffer) noexcept {
  for (const NamedColour &c : kColours) {
    if (c.value == rgb) {
      snprintf(buffer, 40, "%s", c.name);
      return buffer;
    }
  }
  snprintf(buffer, 40, "R%dG%dB%d", static_cast<int>(rgb >> 16),
           static_cast<int>((rgb >> 8) & 255u), static_cast<int>(rgb & 255u));
  return buffer;
}

uint32_t colourValue(const char *text) noexcept {
  for (const NamedColour &c : kColours) {
    if (equalsIgnoreCase(text, c.name))
      return c.value;
  }
  const char *p = text;
  uint32_t r = 0;
  uint32_t g = 0;
  uint32_t b = 0;
  if (!readPart(p, 'R', r) || !readPart(p, 'G', g) || !readPart(p, 'B', b) || *p != '\0')
    return kNoColour;
  return (r % 65536u) * 65536u + g * 256u + b;
}
