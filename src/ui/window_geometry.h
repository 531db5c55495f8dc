// Where the control window first appears and how: its default place and size, the
// rule that keeps a saved place on the screen, and the first show (minimised,
// maximised or restored; surfaced or not). Coordinates are the toolkit's: pels with
// the origin at the top-left corner of the screen, y growing downwards; a frame's
// x and y are its top-left corner.
//
// Main thread only (they read and write `windowPlacement` and `state.hidden`).
#pragma once

#include "core/settings_file.h"

// A rectangle of the screen.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The place the desktop would give a new window in `available` (the screen less
// panels and docks): inset by an eighth on every side.
[[nodiscard]] ScreenArea defaultTaskArea(const ScreenArea &available) noexcept;

// Sets the default placement: the task area's corner, 80 % of its width and 35 % of
// its height.
void setDefaultPlacement(const ScreenArea &task, WindowPlacement &placement) noexcept;

// Keeps a restored frame on a screen of the given size: a frame that reaches below
// the bottom is moved up, one that reaches beyond the right edge is moved left to end
// 5 pels before it (but not beyond the left edge). Moving up stops at the top edge:
// with the origin at the top, a negative y would hide the title bar.
void keepOnScreen(int screenWidth, int screenHeight, WindowPlacement &placement) noexcept;

// How the window is first shown.
struct InitialShow {
  bool minimised = false; // the saved state word is MIN (then `hidden` is set)
  bool maximised = false; // the saved state word is MAX
  bool surface = false;   // bring it to the front (not when minimised)
};

// From the saved state word (any case) and the `surface` setting; sets `hidden`
// when the window starts minimised.
[[nodiscard]] InitialShow initialShow() noexcept;
