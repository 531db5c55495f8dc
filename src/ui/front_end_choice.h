// Which front end runs: the control window when a display is named (DISPLAY or
// WAYLAND_DISPLAY set) and the start-up options do not say CONSOLE, else the console.
// `main` decides before anything can post to a front end, so before the options are
// examined in full; these read the arguments and the environment only.
// Main thread only, at start-up.
#pragma once

// True when CONSOLE (any case) is one of the option words. The values that PORT,
// DATADIR and FILTER take are skipped, so "FILTER console" names a filter.
[[nodiscard]] bool consoleWordGiven(int argc, const char *const *argv) noexcept;

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
[[nodiscard]] bool displayNamed() noexcept;
