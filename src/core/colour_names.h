// Colour names: the background colour of the control window is saved by name in the
// window-state text, so that an operator can read and edit it. Plain functions on
// constant tables; any thread may call them.
#pragma once

#include <cstdint>

// Returned by `colourValue` for a text that names no colour.
inline constexpr uint32_t kNoColour = 0x80000000u;

// The table name whose value is exactly `rgb` (0x00RRGGBB), else "R%dG%dB%d".
// `buffer` holds at least 40 bytes; returns it.
char *colourName(uint32_t rgb, char *buffer) noexcept;

// The RGB value of a colour name (any case) or of the form R<digits>G<digits>B<digits>
// (upper-case letters), else kNoColour. Parts above 255 spill into the next byte.
[[nodiscard]] uint32_t colourValue(const char *text) noexcept;
