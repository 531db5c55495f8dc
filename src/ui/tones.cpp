/*
 * Turns a window's connection count into the pitch of its tone, from an equal-tempered table
 * computed in 20-bit fixed point.
 */
#include "ui/tones.h"

#include <cmath>
#include <cstdint>

int tonePitch(int index) noexcept {
  if (index < 0 || index >= kToneCount)
    return 0;
  // Example: index 12 gives exactly 2^21, and (415 x 2^21) >> 20 is 830 Hz; index 0 gives 415 and
  // index 24 gives 1660.
  const double ratio = std::round(std::ldexp(std::exp2(index / 12.0), 20));
  const auto scaled = static_cast<int64_t>(ratio);
  return static_cast<int>((415 * scaled) >> 20);
}

int connectionTone(bool sounds, bool soundAll, int windowClients, int delta) noexcept {
  if (!sounds || delta <= 0 || (!soundAll && windowClients != 1))
    return 0;
  // A count of 0 or below wraps to a huge unsigned value here and is clamped to entry 24.
  unsigned index = static_cast<unsigned>(windowClients) - 1u;
  if (index > kToneCount - 1)
    index = kToneCount - 1;
  return tonePitch(static_cast<int>(index));
}
