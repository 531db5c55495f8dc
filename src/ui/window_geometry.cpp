/*
 * Computes the control window's first place and size from the usable screen area, pulls a saved
 * place back onto the screen, and turns the saved state word into the first show.
 */
#include "ui/window_geometry.h"

#include "core/helpers.h"
#include "core/server_state.h"

ScreenArea defaultTaskArea(const ScreenArea &available) noexcept {
  // Example: 1920 x 1080 at (0, 0) gives (240, 135) with 1440 x 810; setDefaultPlacement then
  // makes the frame 1152 x 283.
  return ScreenArea{available.x + available.width / 8, available.y + available.height / 8,
                    available.width * 3 / 4, available.height * 3 / 4};
}

void setDefaultPlacement(const ScreenArea &task, WindowPlacement &placement) noexcept {
  placement.windowX = task.x;
  placement.windowY = task.y;
  placement.windowCx = task.width * 80 / 100;
  placement.windowCy = task.height * 35 / 100;
}

void keepOnScreen(int screenWidth, int screenHeight, WindowPlacement &placement) noexcept {
  // The vertical check runs first; a frame taller than the screen ends at a negative y and is then
  // pinned to 0.
  if (placement.windowY + placement.windowCy > screenHeight)
    placement.windowY = screenHeight - placement.windowCy;
  if (placement.windowY < 0)
    placement.windowY = 0;
  if (placement.windowX + placement.windowCx > screenWidth) {
    // A frame whose right edge is on screen is left as it is, even at a negative x.
    placement.windowX = screenWidth - placement.windowCx - 5;
    if (placement.windowX < 0)
      placement.windowX = 0;
  }
}

InitialShow initialShow() noexcept {
  InitialShow show;
  if (equalsIgnoreCase(windowPlacement.windowStateWord, "MIN")) {
    show.minimised = true;
    state.hidden = 1;
  } else if (equalsIgnoreCase(windowPlacement.windowStateWord, "MAX")) {
    show.maximised = true;
  }
  // Also false whenever `hidden` was already set before this call.
  show.surface = state.hidden == 0 && settings.surface != 0;
  return show;
}
