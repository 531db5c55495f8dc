// SET: the filter changes the server's settings and switches while it runs.
//
// `setCommand` (declared in commands/commands.h) runs on the Response thread of its
// transaction. Every store goes through `stateLock`; other threads read single
// fields without it. Any SET that names an item raises `settingsChanged`, and the
// watchdog saves the settings later. MENUBAR and HIDDEN are not stored here: they are
// posted to the front end, which stores them on its own thread.
#pragma once

#include "core/server_state.h"

struct TRANSDATA;

// Takes ON, OFF or INVERT from `operands` into `field`. 0, 23 or 24.
[[nodiscard]] int setFlagValue(TRANSDATA *t, const char *item, char *operands,
                               Flag &field) noexcept;

// Takes an integer from `operands`, checks it against the bounds as unsigned 32-bit
// numbers (so a negative value is too large) and stores value x multiplier in
// `field`. 0, 23 or 24.
[[nodiscard]] int setIntegerValue(TRANSDATA *t, const char *item, char *operands, int &field,
                                  unsigned lowest, unsigned highest, int multiplier) noexcept;

// Takes seconds with up to three decimals from `operands` as milliseconds, checks
// them against the signed bounds (ms) and stores value x multiplier in `field`.
// 0, 23 or 24.
[[nodiscard]] int setDecimalValue(TRANSDATA *t, const char *item, char *operands, int &field,
                                  int lowest, int highest, int multiplier) noexcept;
