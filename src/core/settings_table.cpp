/*
 * Describes every setting once, in a constant table. Each entry ties a SET name to the server or
 * settings field it reads and writes, gives its SET range, and says where it sits in the saved
 * settings string or under which key of its own. The functions here each work on one entry of that
 * table. They look an entry up by name, scale between typed and held numbers, and work out the
 * current range when a bound comes from a partner field. They also check a value against a range,
 * read and store values (stores take stateLock), and format a value as text.
 */
#include "core/settings_table.h"

#include <climits>
#include <cstdio>
#include <mutex>

#include "core/helpers.h"

namespace {

// The largest number `parseInteger` reads: nine digits.
constexpr int kNineDigits = 999999999;

using Kind = SettingKind;
using Effect = SettingEffect;
using Rule = SavedFlagRule;

// The settings string reader and writer find flags by their saved word and their position in it,
// counting from 1. They stop at the first position that has no entry, so the flags of a word must
// be numbered without gaps: a hole at digit 4 of word 11 would hide digits 5 to 7. An entry given
// neither a saved word nor a saved key is not written to the file. Entries without a name are
// reached only through settingEntries, never by findSetting.
constexpr SettingEntry kSettingTable[] = {
    // Flags that only the running server knows.
    {.name = "DIAG", .flag = &state.diag},
    {.name = "DIAG2", .flag = &state.diag2},
    {.name = "DIAGMSG", .flag = &state.diagMsg},
    {.name = "TEST", .flag = &state.test},
    {.name = "TRACE", .flag = &state.trace},
    {.name = "HIDDEN", .effect = Effect::hidden, .flag = &state.hidden},
    {.name = "NETBUFFER", .effect = Effect::connection},
    {.name = "GMTSET", .readOnly = true, .flag = &state.gmtSet},

    // Window, sound and cache flags: the saved word 11.
    {.name = "MENUBAR",
     .effect = Effect::menuBar,
     .flag = &settings.menuBar,
     .savedWord = 11,
     .savedFlag = 1,
     .savedRule = Rule::always},
    {.name = "SURFACE", .flag = &settings.surface, .savedWord = 11, .savedFlag = 2},
    {.name = "RESPONSEGOALSHOW",
     .flag = &settings.responseGoalShow,
     .savedWord = 11,
     .savedFlag = 3},
    {.name = "SOUNDS",
     .flag = &state.sounds,
     .savedWord = 11,
     .savedFlag = 4,
     .savedRule = Rule::onOnOne},
    {.name = "SOUNDALL", .flag = &settings.soundAll, .savedWord = 11, .savedFlag = 5},
    {.name = "FASTFILE",
     .effect = Effect::fileCache,
     .flag = &state.fastFile,
     .savedWord = 11,
     .savedFlag = 6,
     .savedRule = Rule::onOnOne},
    {.name = "FASTFILTER",
     .flag = &state.fastFilter,
     .savedWord = 11,
     .savedFlag = 7,
     .savedRule = Rule::onOnOne},

    // Audit categories: the saved word 7.
    {.name = "AUDITACCEPT",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditAccept,
     .savedWord = 7,
     .savedFlag = 1},
    {.name = "AUDITSELECT",
     .effect = Effect::auditSwitch,
     .flag = &state.auditSelect,
     .savedWord = 7,
     .savedFlag = 2,
     .savedRule = Rule::onOnOne},
    {.name = "AUDITCOMPLETE",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditComplete,
     .savedWord = 7,
     .savedFlag = 3},
    {.name = "AUDITINFO",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditInfo,
     .savedWord = 7,
     .savedFlag = 4},
    {.name = "AUDITERROR",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditError,
     .savedWord = 7,
     .savedFlag = 5},
    {.name = "AUDITFAIL",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditFail,
     .savedWord = 7,
     .savedFlag = 6},
    {.name = "AUDITUSER",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditUser,
     .savedWord = 7,
     .savedFlag = 7},
    // Strings of earlier versions without this digit leave GMT off.
    {.name = "AUDITGMT",
     .effect = Effect::auditGmt,
     .flag = &settings.auditGmt,
     .savedWord = 7,
     .savedFlag = 8,
     .savedRule = Rule::offOnZeroOrMissing},
    {.name = "AUDITLIMIT",
     .effect = Effect::auditSwitch,
     .flag = &settings.auditLimit,
     .savedWord = 7,
     .savedFlag = 9},

    // Limits. The reader accepts what earlier versions wrote, which is not always
    // what SET accepts.
    {.name = "LIMITCLIENTS",
     .kind = Kind::integer,
     .number = &settings.limitClients,
     .lowest = 1,
     .highest = 1000000,
     .savedWord = 4,
     .savedLowest = 1,
     .savedHighest = 1000000},
    {.name = "LIMITWARNING",
     .kind = Kind::integer,
     .number = &settings.limitWarning,
     .lowest = 0,
     .highest = 100,
     .unit = "%",
     .savedWord = 5,
     .savedLowest = 1,
     .savedHighest = 100},
    {.name = "LIMITTIMETOTAL",
     .kind = Kind::integer,
     .number = &settings.limitTimeTotal,
     .lowest = 0,
     .highest = 1000000000,
     .atLeast = &settings.limitTimeInactive,
     .unit = "s",
     .savedWord = 8,
     .savedLowest = 0,
     .savedHighest = kNineDigits},
    {.name = "LIMITTIMEINACTIVE",
     .kind = Kind::integer,
     .number = &settings.limitTimeInactive,
     .lowest = 0,
     .highest = 1000000000,
     .atMost = &settings.limitTimeTotal,
     .unit = "s",
     .savedWord = 9,
     .savedLowest = 0,
     .savedHighest = kNineDigits},
    {.name = "LIMITSTARTWAIT",
     .kind = Kind::integer,
     .number = &settings.limitStartWait,
     .lowest = 0,
     .highest = 1000000000,
     .unit = "s",
     .savedWord = 10,
     .savedLowest = 0,
     .savedHighest = kNineDigits},
    {.name = "LIMITFILES",
     .kind = Kind::integer,
     .number = &settings.limitFiles,
     .lowest = 1,
     .highest = 100,
     .savedWord = 12,
     .savedLowest = 1,
     .savedHighest = 100},
    {.name = "LIMITHEADER",
     .kind = Kind::kilobytes,
     .number = &settings.limitHeader,
     .lowest = 1,
     .highest = 1000000,
     .unit = "kB",
     .savedWord = 13,
     .savedLowest = 1,
     .savedHighest = 1000000},
    {.name = "LIMITBODY",
     .kind = Kind::kilobytes,
     .number = &settings.limitBody,
     .lowest = 0,
     .highest = 1000000,
     .unit = "kB",
     .savedWord = 14,
     .savedLowest = 0,
     .savedHighest = 1000000},

    // Response times. SET takes a goal of up to 1 s; the notebook's slider, like the
    // reader, reaches 10 s.
    {.name = nullptr, // the response graph's scale
     .kind = Kind::integer,
     .number = &settings.responseScale,
     .lowest = 1,
     .highest = 10,
     .savedWord = 15,
     .savedLowest = 1,
     .savedHighest = 10},
    {.name = nullptr, // responses the statistics cover (EXTRACT RESPONSEOVER is a count)
     .kind = Kind::integer,
     .number = &settings.responseOver,
     .lowest = 1,
     .highest = 100,
     .savedWord = 16,
     .savedLowest = 1,
     .savedHighest = 100},
    {.name = "RESPONSEGOAL",
     .kind = Kind::thousandths,
     .number = &settings.responseGoal,
     .lowest = 0,
     .highest = 1000,
     .unit = "s",
     .savedWord = 17,
     .savedLowest = 0,
     .savedHighest = 10000},

    // Names, saved under keys of their own (in this order, which is the order a
    // first save adds them to the file); and two texts derived at start-up.
    {.name = "DATADIR",
     .kind = Kind::text,
     .effect = Effect::dataDir,
     .text = settings.dataDir,
     .textSize = sizeof settings.dataDir,
     .savedKey = "DataDir"},
    {.name = "FILTER",
     .kind = Kind::text,
     .effect = Effect::filter,
     .text = settings.filter,
     .textSize = sizeof settings.filter,
     .savedKey = "Filter"},
    {.name = "SERVERPORT",
     .kind = Kind::text,
     .readOnly = true,
     .text = settings.serverPort,
     .textSize = sizeof settings.serverPort},
    {.name = "SERVERSOFTWARE",
     .kind = Kind::text,
     .readOnly = true,
     .text = settings.serverSoftware,
     .textSize = sizeof settings.serverSoftware},
};

// The text case of formatSettingValue copies into a buffer of kSettingValueSize bytes, so the two
// names that are read back from the file must fit it to come out whole.
static_assert(sizeof ServerSettings::dataDir <= kSettingValueSize &&
                  sizeof ServerSettings::filter <= kSettingValueSize,
              "formatSettingValue copies every text whole");

} // namespace

// Hands out the whole table in its declared order. The settings file searches it front to back, so
// the first matching entry wins.
std::span<const SettingEntry> settingEntries() noexcept {
  return kSettingTable;
}

// Matches names regardless of letter case, so "limitfiles" finds LIMITFILES. Entries whose name is
// null never match, and an unknown name gives null.
const SettingEntry *findSetting(const char *name) noexcept {
  for (const SettingEntry &entry : kSettingTable) {
    if (entry.name != nullptr && equalsIgnoreCase(entry.name, name))
      return &entry;
  }
  return nullptr;
}

// Kilobyte entries are held in bytes: a typed LIMITHEADER of 64 is stored as 64000, and formatting
// and the settings string divide by the same 1000 to show 64 again. Every other kind is held as
// typed.
int settingScale(const SettingEntry &entry) noexcept {
  return entry.kind == SettingKind::kilobytes ? 1000 : 1;
}

// Narrows the fixed SET range by a partner field, read under stateLock. With LIMITTIMEINACTIVE at
// 300, LIMITTIMETOTAL's range becomes 300 to 1000000000. With LIMITTIMETOTAL at 600,
// LIMITTIMEINACTIVE's range becomes 0 to 600.
SettingRange currentRange(const SettingEntry &entry) noexcept {
  SettingRange range{entry.lowest, entry.highest};
  if (entry.atLeast == nullptr && entry.atMost == nullptr)
    return range;
  // Bounds compare as unsigned numbers, like the values themselves.
  std::lock_guard<std::mutex> guard(stateLock);
  // A partner bound replaces the fixed one only when it is tighter, so a partner of 0 leaves a
  // lowest of 0 as it is.
  if (entry.atLeast != nullptr &&
      static_cast<unsigned>(*entry.atLeast) > static_cast<unsigned>(range.lowest))
    range.lowest = *entry.atLeast;
  if (entry.atMost != nullptr &&
      static_cast<unsigned>(*entry.atMost) < static_cast<unsigned>(range.highest))
    range.highest = *entry.atMost;
  return range;
}

// Thousandths compare as signed numbers, so a negative goal is too low. Every other kind compares
// unsigned, so a negative number counts as very large: -5 against a range of 1 to 100 is tooHigh,
// not tooLow.
RangeVerdict checkRange(const SettingEntry &entry, const SettingRange &range, int value) noexcept {
  if (entry.kind == SettingKind::thousandths) {
    if (value < range.lowest)
      return RangeVerdict::tooLow;
    return value > range.highest ? RangeVerdict::tooHigh : RangeVerdict::inRange;
  }
  const auto checked = static_cast<unsigned>(value);
  if (checked < static_cast<unsigned>(range.lowest))
    return RangeVerdict::tooLow;
  return checked > static_cast<unsigned>(range.highest) ? RangeVerdict::tooHigh
                                                        : RangeVerdict::inRange;
}

// Reads through the field's own load(), without taking stateLock.
int readSettingNumber(const SettingEntry &entry) noexcept {
  return entry.number->load();
}

// The multiplication happens before the lock, so stateLock is held only for the store itself; 5
// typed for a kilobyte entry is stored as 5000.
void storeSettingNumber(const SettingEntry &entry, int typed) noexcept {
  const int held = typed * settingScale(entry);
  std::lock_guard<std::mutex> guard(stateLock);
  *entry.number = held;
}

// Takes stateLock like the number store, so flag changes are serialised with the other locked
// stores.
void storeSettingFlag(const SettingEntry &entry, Flag value) noexcept {
  std::lock_guard<std::mutex> guard(stateLock);
  *entry.flag = value;
}

// Returns a constant word for flags, the caller's buffer of kSettingValueSize bytes for numbers
// and texts, or null for a flag entry that has no flag field.
const char *formatSettingValue(const SettingEntry &entry, char *buffer) noexcept {
  switch (entry.kind) {
  case SettingKind::flag:
    if (entry.flag == nullptr)
      return nullptr;
    return *entry.flag != 0 ? "ON" : "OFF";
  case SettingKind::integer:
  case SettingKind::kilobytes: {
    // Divides as unsigned, so the shown number is the typed unit: 64000 held bytes print as 64.
    unsigned value = static_cast<unsigned>(readSettingNumber(entry)) /
                     static_cast<unsigned>(settingScale(entry));
    // A negative held value divides as a large unsigned number and is shown capped: -1 at scale 1
    // becomes 4294967295 and prints as 2147483647.
    if (value > static_cast<unsigned>(INT_MAX))
      value = static_cast<unsigned>(INT_MAX);
    std::snprintf(buffer, kSettingValueSize, "%u", value);
    return buffer;
  }
  case SettingKind::thousandths:
    // formatSeconds gets the held thousandths; its text is copied and cut at kSettingValueSize
    // bytes.
    std::snprintf(buffer, kSettingValueSize, "%s", formatSeconds(readSettingNumber(entry)).c_str());
    return buffer;
  // The text is copied under stateLock, the same lock saveName holds while it copies these texts.
  case SettingKind::text: {
    std::lock_guard<std::mutex> guard(stateLock);
    std::snprintf(buffer, kSettingValueSize, "%s", entry.text);
    return buffer;
  }
  }
  // Reached only for a kind that none of the cases above lists.
  return nullptr;
}
