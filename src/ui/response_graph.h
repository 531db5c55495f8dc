// The response graph on the notebook's "Response" page: a histogram of the last (up
// to) 100 response times over a time axis of `responseScale` seconds, each bar
// coloured by how its time range compares with `responseGoal`, drawn through the
// status display's `Canvas`.
//
// The graph draws over its previous picture: the whole area is cleared only at the
// first paint, after a scale change and after a reset; later paints clear only what
// a shorter bar left. It is not redrawn while a client is active.
//
// Main thread only; `takeGraphInput` copies the response ring under `stateLock`.
#pragma once

#include <cstdint>

#include "ui/status_display.h"

// Colours (0x00RRGGBB).
inline constexpr uint32_t kGraphNavy = 0x00007F;  // axis, ticks, bar outlines
inline constexpr uint32_t kGraphLabel = 0x000000; // the axis labels
inline constexpr uint32_t kGraphEmpty = 0x007F00; // "[No connections yet]"

// Bins for a scale of 1 to 10 seconds, and their width in ms.
[[nodiscard]] int graphBins(int scale) noexcept;
[[nodiscard]] int graphBinWidth(int scale) noexcept;
// The bin of a response of `ms` at `scale`: at or above full scale the last one; a
// negative time (never recorded) has none (-1).
[[nodiscard]] int graphBin(int ms, int scale) noexcept;
// The colour of bin `j`: green when its upper time is within the goal, amber within
// twice the goal, dark red above.
[[nodiscard]] uint32_t graphBinColour(int j, int scale, int goal) noexcept;

// What one paint shows.
struct GraphInput {
  int scale = 5;           // responseScale, 1 to 10
  int goal = 333;          // responseGoal, ms
  int count = 0;           // responses recorded since the last reset
  int32_t ring[100] = {};  // the response-time ring, ms
  uint32_t background = 0; // defaultBackground
};
[[nodiscard]] GraphInput takeGraphInput(uint32_t background) noexcept;

// The font's measures of the digit "5".
struct GraphFont {
  int digitWidth = 0;
  int digitHeight = 0;
  int descender = 0; // a text's baseline sits this far above its bottom
};

class ResponseGraph {
public:
  // What UM_REFRESH asks for.
  enum class Refresh { reset, redraw, none };
  // No responses: reset; none while clients are active; else redraw.
  [[nodiscard]] static Refresh onRefresh(int count, int clients) noexcept;

  // A click, or a refresh with nothing recorded: the next paint starts afresh.
  void reset() noexcept { shownScale_ = shownCount_ = 0; }

  // Paints a `width` x `height` area (origin lower left).
  void paint(Canvas &canvas, int width, int height, const GraphFont &font,
             const GraphInput &input) noexcept;

  [[nodiscard]] int shownScale() const noexcept { return shownScale_; }
  [[nodiscard]] int shownCount() const noexcept { return shownCount_; }

private:
  int shownScale_ = 0; // responseScale at the last paint (0 = none)
  int shownCount_ = 0; // recorded responses at the last paint with bars (0 = none)
};
