// SET: the filter changes the server's settings and switches while it runs.
//
// `setCommand` (declared in commands/commands.h) runs on the Response thread of its
// transaction. The items, their kinds, ranges and effects come from the settings
// table (core/settings_table.h); this module reads the value, refuses it with the
// command's messages, and carries out each entry's effect. Every store goes through
// `stateLock`; other threads read the shared values without it. Any SET that names
// an item raises `settingsChanged` after its store, and the watchdog saves the
// settings later. MENUBAR
// and HIDDEN are not stored here: they are posted to the front end, which stores
// them on its own thread.
#pragma once

#include "core/server_state.h"

struct TRANSDATA;
struct SettingEntry;

// Takes ON, OFF or INVERT from `operands` into `field`, a copy owned by the caller.
// 0, 23 or 24.
[[nodiscard]] int setFlagValue(TRANSDATA *t, const char *item, char *operands,
                               Flag &field) noexcept;

// Takes an integer from `operands`, checks it against the entry's current range as
// unsigned 32-bit numbers (so a negative value is too large) and stores it times the
// entry's scale. 0, 23 or 24.
[[nodiscard]] int setIntegerValue(TRANSDATA *t, const SettingEntry &entry, char *operands) noexcept;

// Takes seconds with up to three decimals from `operands` as milliseconds, checks
// them against the entry's signed range (ms) and stores them. 0, 23 or 24.
[[nodiscard]] int setDecimalValue(TRANSDATA *t, const SettingEntry &entry, char *operands) noexcept;
