/*
 * Checks that colourValue reads colour names in any letter case and the upper-case numeric form
 * R<red>G<green>B<blue>, giving kNoColour for anything else, and that colourName writes a text
 * that reads back to the same value.
 */
#include "core/colour_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ColourValue, ReadsNamesAndTheNumericForm) {
  struct Case {
    const char *text;
    uint32_t value;
  };
  // The numeric cases add red shifted 16, green shifted 8 and blue with no clamp: G300 is 0x12C <<
  // 8 = 0x012C00, and R65537 is 0x10001 << 16, whose bit above 32 is lost, leaving 0x010000.
  const Case cases[] = {
      {"palegrey", 0xD0D0D0},      {"PaleGray", 0xD0D0D0},  {"PALEGRAY", 0xD0D0D0},
      {"magenta", 0xFF00FF},       {"Turquoise", 0x00FFFF}, {"darkmagenta", 0x7F007F},
      {"darkturquoise", 0x007F7F}, {"black", 0x000000},     {"BACKGROUND", 0xFFFFBB},
      {"R16G32B48", 0x102030},     {"R0G300B0", 0x012C00},  {"R65537G0B0", 0x010000},
      {"r16g32b48", kNoColour},    {"R16G32", kNoColour},   {"R16G32B48X", kNoColour},
      {"RGB", kNoColour},          {"R1G2B", kNoColour},    {"", kNoColour},
      {"PALE GRAY", kNoColour},    {"WHITE ", kNoColour},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(colourValue(c.text), c.value);
  }
}

TEST(ColourName, WritesTheFirstNameOrTheNumericForm) {
  struct Case {
    uint32_t value;
    const char *name;
  };
  const Case cases[] = {
      {0xD0D0D0, "PALEGRAY"},  {0xFF00FF, "PINK"},         {0x00FFFF, "CYAN"},
      {0x7F7F7F, "GRAY"},      {0x7F007F, "PURPLE"},       {0x007F7F, "DARKCYAN"},
      {0x000000, "BLACK"},     {0xFFFFBB, "BACKGROUND"},   {0x102030, "R16G32B48"},
      {0x123456, "R18G52B86"}, {0xFFFFFE, "R255G255B254"},
  };
  char buffer[40];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(colourName(c.value, buffer), c.name);
    // Every written name reads back to the same colour.
    EXPECT_EQ(colourValue(buffer), c.value);
  }
}

} // namespace
