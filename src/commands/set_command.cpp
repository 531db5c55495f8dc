#include "commands/set_command.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit_file.h"
#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/file_cache.h"
#include "core/codes.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/settings_table.h"
#include "core/startup.h"
#include "net/net_io.h"
#include "net/transdata.h"

namespace {

// Takes the value word (in upper case when `upper`, so that the junk message shows
// it as it is understood) and refuses anything after it. 0 or kJunk.
int takeValue(TRANSDATA *t, const char *item, char *operands, char *value,
              bool upper = false) noexcept {
  nextWord(operands, value);
  if (upper)
    upperCase(value);
  if (isBlank(operands))
    return cmd_rc::kDone;
  reportError(t, "Junk '%s' on end of 'SET %s %s'", operands, item, value);
  return cmd_rc::kJunk;
}

// Refuses a number outside the entry's current range, the bound written as the
// value is typed (an integer, or seconds). 0 or kBadValue.
int refuseOutOfRange(TRANSDATA *t, const SettingEntry &entry, const char *value,
                     int number) noexcept {
  const SettingRange range = currentRange(entry);
  const RangeVerdict verdict = checkRange(entry, range, number);
  if (verdict == RangeVerdict::inRange)
    return cmd_rc::kDone;
  const int bound = verdict == RangeVerdict::tooLow ? range.lowest : range.highest;
  ShortText<16> text;
  if (entry.kind == SettingKind::thousandths)
    text = formatSeconds(bound);
  else
    std::snprintf(text.text, sizeof text.text, "%d", bound);
  if (verdict == RangeVerdict::tooLow)
    reportError(t, "'%s' must be greater than or equal to %s for SET %s", value, text.c_str(),
                entry.name);
  else
    reportError(t, "'%s' must be less than or equal to %s for SET %s", value, text.c_str(),
                entry.name);
  return cmd_rc::kBadValue;
}

int refuseText(TRANSDATA *t, const char *item, const char *value) noexcept {
  reportError(t, "'%s' is not valid for SET %s", value, item);
  return cmd_rc::kBadValue;
}

// SET FILTER: a name without a period gets the port as its extension; the file must
// be in the working directory.
int setFilter(TRANSDATA *t, const char *item, const char *value) noexcept {
  char name[256];
  if (std::strlen(value) >= sizeof name)
    return refuseText(t, item, value);
  std::strcpy(name, value);
  if (name[0] != '\0')
    addDefaultExtension(name, settings.serverPort);
  if (!fileInWorkingDirectory(name))
    return refuseText(t, item, value);
  const bool made = newFilter(name);
  flushFileCache();
  if (!made)
    return refuseText(t, item, value);
  return cmd_rc::kDone;
}

// SET DATADIR: stored as given, without turning '\' into '/' or adding a final '/'.
int setDataDir(TRANSDATA *t, const SettingEntry &entry, const char *value) noexcept {
  if (std::strlen(value) >= entry.textSize || !isDirectory(value))
    return refuseText(t, entry.name, value);
  {
    std::lock_guard<std::mutex> guard(stateLock);
    std::strcpy(entry.text, value);
  }
  flushFileCache();
  return cmd_rc::kDone;
}

// The text items take the whole rest of the operands.
int setTextItem(TRANSDATA *t, const SettingEntry &entry, const char *operands) noexcept {
  if (entry.effect == SettingEffect::filter)
    return setFilter(t, entry.name, operands);
  return setDataDir(t, entry, operands);
}

// Carries out what an accepted flag value does beyond storing it (`old` is the value
// before).
int applyFlagEffect(TRANSDATA *t, const SettingEntry &entry, Flag value, Flag old) noexcept {
  switch (entry.effect) {
  case SettingEffect::fileCache:
    storeSettingFlag(entry, value);
    if (value != old)
      flushFileCache();
    return cmd_rc::kDone;
  case SettingEffect::menuBar:
    requestMenuBar(value);
    return cmd_rc::kDone;
  case SettingEffect::hidden:
    requestHidden(value);
    return cmd_rc::kDone;
  case SettingEffect::connection:
    if (int rc = netSetNoDelay(t, value); rc != 0)
      return rc;
    t->netBuffer = value;
    return cmd_rc::kDone;
  case SettingEffect::auditGmt:
    if (value != 0 && state.gmtSet == 0) {
      reportError(t, "Cannot SET %s ON unless GMT available", entry.name);
      return cmd_rc::kBadValue;
    }
    setAuditSwitch(*entry.flag, value);
    return cmd_rc::kDone;
  case SettingEffect::auditSwitch:
    setAuditSwitch(*entry.flag, value);
    return cmd_rc::kDone;
  default:
    storeSettingFlag(entry, value);
    return cmd_rc::kDone;
  }
}

// A flag is taken into a copy, and stored (with its effect) only when the value was
// accepted.
int setFlagItem(TRANSDATA *t, const SettingEntry &entry, char *operands) noexcept {
  Flag value = entry.effect == SettingEffect::connection ? t->netBuffer : entry.flag->load();
  const Flag old = value;
  if (int rc = setFlagValue(t, entry.name, operands, value); rc != cmd_rc::kDone)
    return rc;
  return applyFlagEffect(t, entry, value, old);
}

} // namespace

int setFlagValue(TRANSDATA *t, const char *item, char *operands, Flag &field) noexcept {
  char value[kWordMax + 1];
  if (int rc = takeValue(t, item, operands, value, true); rc != cmd_rc::kDone)
    return rc;
  Flag result = 0;
  if (std::strcmp(value, "ON") == 0) {
    result = 1;
  } else if (std::strcmp(value, "OFF") == 0) {
    result = 0;
  } else if (std::strcmp(value, "INVERT") == 0) {
    result = field != 0 ? 0 : 1;
  } else {
    reportError(t, "'%s' should be ON, OFF, or INVERT for SET %s", value, item);
    return cmd_rc::kBadValue;
  }
  field = result;
  return cmd_rc::kDone;
}

// Reads the value word with `parse` and stores it when it is a number within the
// entry's range; `kind` names the expected form in the refusal.
int setNumberValue(TRANSDATA *t, const SettingEntry &entry, char *operands,
                   int (*parse)(const char *) noexcept, const char *kind) noexcept {
  char value[kWordMax + 1];
  if (int rc = takeValue(t, entry.name, operands, value); rc != cmd_rc::kDone)
    return rc;
  const int number = parse(value);
  if (number == kBadNumber) {
    reportError(t, "'%s' should be %s for SET %s", value, kind, entry.name);
    return cmd_rc::kBadValue;
  }
  if (int rc = refuseOutOfRange(t, entry, value, number); rc != cmd_rc::kDone)
    return rc;
  storeSettingNumber(entry, number);
  return cmd_rc::kDone;
}

int setIntegerValue(TRANSDATA *t, const SettingEntry &entry, char *operands) noexcept {
  return setNumberValue(t, entry, operands, parseInteger, "an integer (of nine or fewer digits)");
}

int setDecimalValue(TRANSDATA *t, const SettingEntry &entry, char *operands) noexcept {
  return setNumberValue(t, entry, operands, parseThousandths,
                        "a number (with up to three decimal places)");
}

namespace {

// SET of the item `name`, with its value in `operands`.
int setItem(TRANSDATA *t, const char *name, char *operands) noexcept {
  const SettingEntry *entry = findSetting(name);
  if (entry == nullptr || entry->readOnly) {
    reportError(t, "'%s' is an unknown item for SET", name);
    return cmd_rc::kUnknownItem;
  }
  switch (entry->kind) {
  case SettingKind::flag:
    return setFlagItem(t, *entry, operands);
  case SettingKind::integer:
  case SettingKind::kilobytes:
    return setIntegerValue(t, *entry, operands);
  case SettingKind::thousandths:
    return setDecimalValue(t, *entry, operands);
  case SettingKind::text:
    return setTextItem(t, *entry, operands);
  }
  return cmd_rc::kUnknownItem;
}

} // namespace

int setCommand(TRANSDATA *t, std::string_view text) noexcept {
  CommandText copy(text);
  char *operands = copy.data();
  char name[kWordMax + 1];
  nextWord(operands, name);
  upperCase(name);
  if (name[0] == '\0') {
    reportError(t, "No item given.  Try 'SET item value'");
    return cmd_rc::kNoKeyword;
  }
  const int rc = setItem(t, name, operands);
  // Any SET that names an item marks the settings for saving, valid or not; marked
  // after the store, so that a save the watchdog starts meanwhile cannot clear the
  // mark and miss the new value.
  state.settingsChanged = 1;
  return rc;
}
