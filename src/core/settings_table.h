// The settings table: one entry for every setting that the filter, the saved
// settings or the operator can reach, saying how its value is written and shown,
// where it is held, which values are valid and where it sits in the "Settings"
// string (or the key) of the initialization file. SET and EXTRACT/QUERY (commands), the settings
// reader and writer (settings_file) and the options notebook all work from these
// entries, so a new setting is added here once.
//
// The table is constant and owns nothing but itself; the fields it points at are
// those of `settings` and `state` (server_state.h). Any thread may look entries up.
// Numbers and flags are shared values, read without a lock; the helpers that store
// them take `stateLock` for that moment only. Texts are read and changed only under
// `stateLock`.
#pragma once

#include <cstddef>
#include <span>

#include "core/server_state.h"

// How a value is typed and shown, and how it is held.
enum class SettingKind : unsigned char {
  flag,        // ON, OFF or INVERT; held in a SharedFlag
  integer,     // a whole number of at most nine digits; held as it is, in a SharedInt
  kilobytes,   // typed and shown in kB; held in bytes (kB x 1000)
  thousandths, // seconds with up to three decimals; held in milliseconds
  text,        // a name (the whole rest of a SET); held in a char array (stateLock)
};

// What a change does beyond storing the value. SET carries the effects out; the
// settings reader and the notebook follow the same ones.
enum class SettingEffect : unsigned char {
  none,        // stored under stateLock, nothing more
  fileCache,   // stored; a change empties the FILE command cache
  auditSwitch, // through setAuditSwitch, which opens or closes the audit file
  auditGmt,    // as auditSwitch; ON only while GMT is available
  menuBar,     // posted with requestMenuBar; the front end stores it on its thread
  hidden,      // posted with requestHidden; the front end stores it on its thread
  connection,  // the calling transaction's own netBuffer: its no-delay option
  filter,      // a new filter record through newFilter; the file cache emptied
  dataDir,     // accepted by isDirectory; the file cache emptied
};

// Which digit of its word of flags the settings reader takes. Reading only moves a
// flag away from its start-up default, so most flags look for one digit only.
enum class SavedFlagRule : unsigned char {
  offOnZero,          // "0" switches it off; anything else leaves it
  onOnOne,            // "1" switches it on; anything else leaves it
  offOnZeroOrMissing, // "0", or a word too short to hold it, switches it off
  always,             // "0" gives 0, any other digit 1
};

struct SettingEntry {
  // Identity.
  const char *name = nullptr; // item name of SET, EXTRACT and QUERY; null: no item
  SettingKind kind = SettingKind::flag;
  SettingEffect effect = SettingEffect::none;
  bool readOnly = false; // an EXTRACT item that SET does not know

  // Where the value is held: one of these, or none for a connection's own flag.
  SharedFlag *flag = nullptr;
  SharedInt *number = nullptr; // held value (bytes for kilobytes, ms for thousandths)
  char *text = nullptr;        // guarded by stateLock
  std::size_t textSize = 0;    // size of the `text` array, NUL included

  // Valid values for SET and the notebook's fields, in the unit typed (kB for
  // kilobytes, ms for thousandths).
  int lowest = 0;                     // smallest value
  int highest = 0;                    // largest value
  const SharedInt *atLeast = nullptr; // SET: not below this setting's current value
  const SharedInt *atMost = nullptr;  // SET: not above this setting's current value
  const char *unit = "";              // the unit shown beside the value: "", "%", "s", "kB"

  // Place in the "Settings" string of the initialization file.
  int savedWord = 0; // the word (4 to 17) holding it; 0 when it is not saved there
  int savedFlag = 0; // flags: the digit within that word (1 to 9)
  SavedFlagRule savedRule = SavedFlagRule::offOnZero;
  int savedLowest = 0;  // numbers: the reader takes a word from savedLowest to
  int savedHighest = 0; //   savedHighest, in the unit typed

  // Texts kept under a key of their own in the initialization file, or null.
  const char *savedKey = nullptr;
};

// Every entry, in a fixed order.
[[nodiscard]] std::span<const SettingEntry> settingEntries() noexcept;

// The entry whose item name is `name` (compared without regard to case), or null.
// Entries without an item name are never found.
[[nodiscard]] const SettingEntry *findSetting(const char *name) noexcept;

// Typed value x scale = held value: 1000 for kilobytes, else 1.
[[nodiscard]] int settingScale(const SettingEntry &entry) noexcept;

// The bounds a new value must keep now, in the unit typed: the entry's own, tightened
// by the current value of the setting it may not pass (the two time limits).
struct SettingRange {
  int lowest;
  int highest;
};
[[nodiscard]] SettingRange currentRange(const SettingEntry &entry) noexcept;

// Where a typed value falls. Thousandths compare as signed numbers; integers and
// kilobytes as unsigned 32-bit numbers, so a negative value counts as too large.
enum class RangeVerdict { inRange, tooLow, tooHigh };
[[nodiscard]] RangeVerdict checkRange(const SettingEntry &entry, const SettingRange &range,
                                      int value) noexcept;

// The held value of a number setting.
[[nodiscard]] int readSettingNumber(const SettingEntry &entry) noexcept;
// Stores a typed value (x scale) into a number setting under stateLock.
void storeSettingNumber(const SettingEntry &entry, int typed) noexcept;
// Stores a flag setting under stateLock (no effect is carried out).
void storeSettingFlag(const SettingEntry &entry, Flag value) noexcept;

// Space `formatSettingValue` needs: the longest text and its NUL.
inline constexpr int kSettingValueSize = 256;

// The value as EXTRACT shows it: "ON" or "OFF"; a number in the unit typed (a held
// value of 2147483648 or more, read as unsigned, shows as 2147483647); seconds with
// up to three decimals; a copy of a text field, taken under `stateLock`. Built in
// `buffer` (kSettingValueSize bytes) except for flags. Null for a connection's own
// flag, which no record holds.
[[nodiscard]] const char *formatSettingValue(const SettingEntry &entry, char *buffer) noexcept;
