// The connection tones: the pitch table and which connection sounds which pitch.
#include "ui/tones.h"

#include <gtest/gtest.h>

namespace {

// The table starts at 415 Hz and doubles every twelve steps: index 12 is 830 and index 24 is 1660.
// Indices outside the table, below 0 or at 25, give 0.
TEST(Tones, PitchTable) {
  struct Case {
    int index;
    int hz;
  };
  const Case cases[] = {{0, 415}, {1, 439}, {2, 465}, {12, 830}, {24, 1660}, {-1, 0}, {25, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(tonePitch(c.index), c.hz);
  }
  // Each pitch must be higher than the one before, checked across the whole table.
  for (int i = 1; i < kToneCount; ++i)
    EXPECT_GT(tonePitch(i), tonePitch(i - 1)) << i;
}

TEST(Tones, WhichConnectionSounds) {
  struct Case {
    const char *name;
    bool sounds, soundAll;
    int windowClients, delta;
    int hz;
  };
  // A tone sounds only for an arrival with sounds on, and only the first client unless soundAll is
  // set. The count picks the pitch (3 gives index 2, 465 Hz), and counts past the table or below 1
  // give the top, 1660.
  const Case cases[] = {
      {"sounds off", false, true, 1, 1, 0},
      {"first client", true, false, 1, 1, 415},
      {"second client, first only", true, false, 2, 1, 0},
      {"third client, every one", true, true, 3, 1, 465},
      {"a departure is silent", true, true, 1, -1, 0},
      {"25th and beyond: the top", true, true, 40, 1, 1660},
      {"out-of-order count below 1: the top", true, true, 0, 1, 1660},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionTone(c.sounds, c.soundAll, c.windowClients, c.delta), c.hz);
  }
}

} // namespace
