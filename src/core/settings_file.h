// Settings persistence: the settings record as one line of text in the
// initialization file (`iniFileName`, section `iniApplication`), with the data
// directory, the filter's name and the control window's state, colour and position
// under keys of their own. Owns `iniHandle`, the last-saved texts and the window
// placement values. Which setting sits in which word of the settings string, and
// which texts have keys of their own, comes from the settings table
// (core/settings_table.h).
//
// Start-up (main thread, before any other thread): `openProfile`; the window then
// sets its default placement and calls `loadWindowPlacement`; then `loadSettings`
// (console mode calls only `openProfile` and `loadSettings`); at exit
// `closeProfile`.
//
// DESIGN: `saveSettings` runs on the Watchdog thread (when `settingsChanged` is
// set, at most every 9 cycles) and on the main thread (after a notebook Apply and at
// close); `saveWindowPlacement` on the main thread. Saves are serialised by a lock of
// this module, never `stateLock`, since they write a file. A write that fails
// leaves the last-saved text unchanged, so the next save tries again; nothing is
// reported.
#pragma once

#include <cstdint>

#include "core/profile.h"

// The opened initialization file.
extern Profile iniHandle;

// Where the control window is and how it looks; set by the window before loading
// (defaults) and by `parseWindowPlacement`.
struct WindowPlacement {
  char windowStateWord[8] = "";         // "MIN", "MAX", "RESTORE" or empty
  uint32_t backgroundColour = 0xD0D0D0; // RGB of the window's background
  int windowX = 0;                      // frame position and size in pels
  int windowY = 0;
  int windowCx = 0;
  int windowCy = 0;
};
extern WindowPlacement windowPlacement;

// What the window reports to `saveWindowPlacement`: its frame now.
struct FramePosition {
  bool minimised = false;
  bool maximised = false;
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
};

// Opens `iniFileName` in the working directory into `iniHandle`. 0 or -1.
[[nodiscard]] int openProfile() noexcept;
void closeProfile() noexcept;

// Reads "WinState" and "WinPos" (after a migration attempt when "WinState" is
// missing), applies them with `parseWindowPlacement` and remembers them as saved.
void loadWindowPlacement() noexcept;

// Reads "Settings" and applies it; remembers the resulting settings string as
// saved; reads "DataDir" and "Filter" only when `dataDir` and `filter` are empty.
void loadSettings() noexcept;

// Writes the settings string into `buffer` (160 bytes) and returns its length.
int formatSettings(char *buffer) noexcept;

// Applies a settings string (17 words; shorter strings of earlier versions too).
void parseSettings(const char *text) noexcept;

// Applies the "WinState" and "WinPos" values (either may be empty).
void parseWindowPlacement(const char *stateText, const char *positionText) noexcept;

// Moves settings kept in a system-wide user profile; there is none on Linux.
bool migrateUserProfile() noexcept;

// Writes "Settings", "DataDir" and "Filter" where they changed since last saved.
void saveSettings() noexcept;

// Writes "WinState" and "WinPos" where they changed; a minimised or maximised
// frame saves its state but not its position.
void saveWindowPlacement(const FramePosition &frame) noexcept;

// Forgets every last-saved text (tests, and a reopened file).
void resetSavedTexts() noexcept;
