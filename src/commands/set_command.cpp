#include "commands/set_command.h"

#include <cstring>
#include <mutex>

#include "audit/audit_file.h"
#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/file_cache.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/startup.h"
#include "net/net_io.h"
#include "net/transdata.h"

namespace {

// How an item's value is read and what a change does beyond storing it.
enum class SetKind {
  plainFlag,     // a flag stored as it is
  fastFileFlag,  // a flag whose change empties the file command cache
  menuBarFlag,   // posted to the front end, which stores it
  hiddenFlag,    // posted to the front end, which stores it
  netBufferFlag, // this connection's no-delay option, then its `netBuffer`
  auditFlag,     // an audit category, through setAuditSwitch
  auditGmtFlag,  // audit times in GMT, refused while GMT is unavailable
  integer,       // an integer between fixed bounds
  inactiveLimit, // an integer from 0 to the current limitTimeTotal
  totalLimit,    // an integer from the current limitTimeInactive upwards
  decimal,       // seconds with up to three decimals, held in milliseconds
  filterName,    // the filter's file name
  dataDirectory, // the data directory
};

struct SetItem {
  const char *name;
  SetKind kind;
  Flag *flag = nullptr;  // the flag items' field
  int *number = nullptr; // the number items' field
  unsigned lowest = 0;
  unsigned highest = 0;
  int multiplier = 1;
};

const SetItem kSetItems[] = {
    {"DIAG", SetKind::plainFlag, &state.diag},
    {"DIAG2", SetKind::plainFlag, &state.diag2},
    {"DIAGMSG", SetKind::plainFlag, &state.diagMsg},
    {"TEST", SetKind::plainFlag, &state.test},
    {"TRACE", SetKind::plainFlag, &state.trace},
    {"SURFACE", SetKind::plainFlag, &settings.surface},
    {"SOUNDS", SetKind::plainFlag, &state.sounds},
    {"SOUNDALL", SetKind::plainFlag, &settings.soundAll},
    {"FASTFILE", SetKind::fastFileFlag, &state.fastFile},
    {"FASTFILTER", SetKind::plainFlag, &state.fastFilter},
    {"RESPONSEGOALSHOW", SetKind::plainFlag, &settings.responseGoalShow},
    {"MENUBAR", SetKind::menuBarFlag, &settings.menuBar},
    {"HIDDEN", SetKind::hiddenFlag, &state.hidden},
    {"NETBUFFER", SetKind::netBufferFlag},
    {"AUDITACCEPT", SetKind::auditFlag, &settings.auditAccept},
    {"AUDITCOMPLETE", SetKind::auditFlag, &settings.auditComplete},
    {"AUDITERROR", SetKind::auditFlag, &settings.auditError},
    {"AUDITFAIL", SetKind::auditFlag, &settings.auditFail},
    {"AUDITINFO", SetKind::auditFlag, &settings.auditInfo},
    {"AUDITLIMIT", SetKind::auditFlag, &settings.auditLimit},
    {"AUDITSELECT", SetKind::auditFlag, &state.auditSelect},
    {"AUDITUSER", SetKind::auditFlag, &settings.auditUser},
    {"AUDITGMT", SetKind::auditGmtFlag, &settings.auditGmt},
    {"LIMITCLIENTS", SetKind::integer, nullptr, &settings.limitClients, 1, 1000000},
    {"LIMITFILES", SetKind::integer, nullptr, &settings.limitFiles, 1, 100},
    {"LIMITBODY", SetKind::integer, nullptr, &settings.limitBody, 0, 1000000, 1000},
    {"LIMITHEADER", SetKind::integer, nullptr, &settings.limitHeader, 1, 1000000, 1000},
    {"LIMITTIMEINACTIVE", SetKind::inactiveLimit, nullptr, &settings.limitTimeInactive},
    {"LIMITTIMETOTAL", SetKind::totalLimit, nullptr, &settings.limitTimeTotal},
    {"LIMITSTARTWAIT", SetKind::integer, nullptr, &settings.limitStartWait, 0, 1000000000},
    {"LIMITWARNING", SetKind::integer, nullptr, &settings.limitWarning, 0, 100},
    {"RESPONSEGOAL", SetKind::decimal, nullptr, &settings.responseGoal, 0, 1000},
    {"FILTER", SetKind::filterName},
    {"DATADIR", SetKind::dataDirectory},
};

const SetItem *findSetItem(const char *name) noexcept {
  for (const SetItem &item : kSetItems) {
    if (equalsIgnoreCase(item.name, name))
      return &item;
  }
  return nullptr;
}

// Takes the value word (in upper case when `upper`, so that the junk message shows
// it as it is understood) and refuses anything after it. 0 or 24.
int takeValue(TRANSDATA *t, const char *item, char *operands, char *value,
              bool upper = false) noexcept {
  nextWord(operands, value);
  if (upper)
    upperCase(value);
  if (isBlank(operands))
    return 0;
  reportError(t, "Junk '%s' on end of 'SET %s %s'", operands, item, value);
  return 24;
}

int refuseText(TRANSDATA *t, const char *item, const char *value) noexcept {
  reportError(t, "'%s' is not valid for SET %s", value, item);
  return 23;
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
  const FilterRecord *record = newFilter(name);
  flushFileCache();
  if (record == nullptr)
    return refuseText(t, item, value);
  return 0;
}

// SET DATADIR: stored as given, without turning '\' into '/' or adding a final '/'.
int setDataDir(TRANSDATA *t, const char *item, const char *value) noexcept {
  if (std::strlen(value) >= sizeof settings.dataDir || !isDirectory(value))
    return refuseText(t, item, value);
  {
    std::lock_guard<std::mutex> guard(stateLock);
    std::strcpy(settings.dataDir, value);
  }
  flushFileCache();
  return 0;
}

// The flag items whose change does more than store the flag work on a copy; the
// item's own step runs only when the value was accepted.
int setFlagItem(TRANSDATA *t, const SetItem &item, char *operands) noexcept {
  Flag value = 0;
  switch (item.kind) {
  case SetKind::netBufferFlag:
    value = t->netBuffer;
    break;
  case SetKind::plainFlag:
    return setFlagValue(t, item.name, operands, *item.flag);
  default:
    value = *item.flag;
    break;
  }
  const Flag old = value;
  if (int rc = setFlagValue(t, item.name, operands, value); rc != 0)
    return rc;
  switch (item.kind) {
  case SetKind::fastFileFlag: {
    {
      std::lock_guard<std::mutex> guard(stateLock);
      *item.flag = value;
    }
    if (value != old)
      flushFileCache();
    return 0;
  }
  case SetKind::menuBarFlag:
    requestMenuBar(value);
    return 0;
  case SetKind::hiddenFlag:
    requestHidden(value);
    return 0;
  case SetKind::netBufferFlag:
    if (int rc = netSetNoDelay(t, value); rc != 0)
      return rc;
    t->netBuffer = value;
    return 0;
  case SetKind::auditGmtFlag:
    if (value != 0 && state.gmtSet == 0) {
      reportError(t, "Cannot SET %s ON unless GMT available", item.name);
      return 23;
    }
    setAuditSwitch(*item.flag, value);
    return 0;
  default:
    setAuditSwitch(*item.flag, value);
    return 0;
  }
}

} // namespace

int setFlagValue(TRANSDATA *t, const char *item, char *operands, Flag &field) noexcept {
  char value[kWordMax + 1];
  if (int rc = takeValue(t, item, operands, value, true); rc != 0)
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
    return 23;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  field = result;
  return 0;
}

int setIntegerValue(TRANSDATA *t, const char *item, char *operands, int &field, unsigned lowest,
                    unsigned highest, int multiplier) noexcept {
  char value[kWordMax + 1];
  if (int rc = takeValue(t, item, operands, value); rc != 0)
    return rc;
  const int number = parseInteger(value);
  if (number == kBadNumber) {
    reportError(t, "'%s' should be an integer (of nine or fewer digits) for SET %s", value, item);
    return 23;
  }
  // Compared as unsigned numbers, so a negative value counts as too large.
  const unsigned checked = static_cast<unsigned>(number);
  if (checked < lowest) {
    reportError(t, "'%s' must be greater than or equal to %d for SET %s", value,
                static_cast<int>(lowest), item);
    return 23;
  }
  if (checked > highest) {
    reportError(t, "'%s' must be less than or equal to %d for SET %s", value,
                static_cast<int>(highest), item);
    return 23;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  field = number * multiplier;
  return 0;
}

int setDecimalValue(TRANSDATA *t, const char *item, char *operands, int &field, int lowest,
                    int highest, int multiplier) noexcept {
  char value[kWordMax + 1];
  if (int rc = takeValue(t, item, operands, value); rc != 0)
    return rc;
  const int number = parseThousandths(value);
  if (number == kBadNumber) {
    reportError(t, "'%s' should be a number (with up to three decimal places) for SET %s", value,
                item);
    return 23;
  }
  char bound[16];
  if (number < lowest) {
    reportError(t, "'%s' must be greater than or equal to %s for SET %s", value,
                formatSeconds(bound, lowest), item);
    return 23;
  }
  if (number > highest) {
    reportError(t, "'%s' must be less than or equal to %s for SET %s", value,
                formatSeconds(bound, highest), item);
    return 23;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  field = number * multiplier;
  return 0;
}

int setCommand(TRANSDATA *t, std::string_view text) noexcept {
  CommandText copy(text);
  char *operands = copy.data();
  char name[kWordMax + 1];
  nextWord(operands, name);
  upperCase(name);
  if (name[0] == '\0') {
    reportError(t, "No item given.  Try 'SET item value'");
    return 21;
  }
  // Any SET that names an item marks the settings for saving, valid or not.
  {
    std::lock_guard<std::mutex> guard(stateLock);
    state.settingsChanged = 1;
  }
  const SetItem *item = findSetItem(name);
  if (item == nullptr) {
    reportError(t, "'%s' is an unknown item for SET", name);
    return 26;
  }
  switch (item->kind) {
  case SetKind::integer:
    return setIntegerValue(t, item->name, operands, *item->number, item->lowest, item->highest,
                           item->multiplier);
  case SetKind::inactiveLimit:
    return setIntegerValue(t, item->name, operands, *item->number, 0,
                           static_cast<unsigned>(settings.limitTimeTotal), 1);
  case SetKind::totalLimit:
    return setIntegerValue(t, item->name, operands, *item->number,
                           static_cast<unsigned>(settings.limitTimeInactive), 1000000000, 1);
  case SetKind::decimal:
    return setDecimalValue(t, item->name, operands, *item->number, static_cast<int>(item->lowest),
                           static_cast<int>(item->highest), item->multiplier);
  case SetKind::filterName:
    return setFilter(t, item->name, operands);
  case SetKind::dataDirectory:
    return setDataDir(t, item->name, operands);
  default:
    return setFlagItem(t, *item, operands);
  }
}
