// Where the window first appears: the default placement and keeping a saved one on
// the screen.
#include "ui/window_geometry.h"

#include <gtest/gtest.h>

namespace {

// Each edge of the task area is an eighth of the screen in: 1280 / 8 = 160 across, and 24 + 1000 /
// 8 = 149 down, so 960 x 750 remains. The window starts at the task area's corner, 768 wide, which
// is four fifths of 960.
TEST(WindowGeometry, DefaultPlacement) {
  const ScreenArea task = defaultTaskArea(ScreenArea{0, 24, 1280, 1000});
  EXPECT_EQ(task.x, 160);
  EXPECT_EQ(task.y, 24 + 125);
  EXPECT_EQ(task.width, 960);
  EXPECT_EQ(task.height, 750);
  WindowPlacement placement;
  setDefaultPlacement(task, placement);
  EXPECT_EQ(placement.windowX, 160);
  EXPECT_EQ(placement.windowY, 149);
  EXPECT_EQ(placement.windowCx, 768);
  EXPECT_EQ(placement.windowCy, 262);
}

// The right edge is kept 5 pels inside (1024 - 400 - 5 = 619), but the bottom is not (768 - 200 =
// 568). Oversized windows stop at 0, and a window off the left edge keeps its position.
TEST(WindowGeometry, KeptOnTheScreen) {
  struct Case {
    const char *name;
    int x, y, cx, cy;
    int wantX, wantY;
  };
  // A 1024 x 768 screen.
  const Case cases[] = {
      {"inside stays", 100, 100, 400, 200, 100, 100},
      {"beyond the right ends 5 pels before the edge", 900, 100, 400, 200, 619, 100},
      {"wider than the screen stops at the left edge", 300, 100, 1100, 200, 0, 100},
      {"below the bottom moves up", 100, 700, 400, 200, 100, 568},
      {"taller than the screen stops at the top", 100, 100, 400, 900, 100, 0},
      {"left of the screen is left alone", -50, 100, 400, 200, -50, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WindowPlacement placement;
    placement.windowX = c.x;
    placement.windowY = c.y;
    placement.windowCx = c.cx;
    placement.windowCy = c.cy;
    // Only the position may move; the size checks below require both extents to be kept.
    keepOnScreen(1024, 768, placement);
    EXPECT_EQ(placement.windowX, c.wantX);
    EXPECT_EQ(placement.windowY, c.wantY);
    EXPECT_EQ(placement.windowCx, c.cx);
    EXPECT_EQ(placement.windowCy, c.cy);
  }
}

} // namespace
