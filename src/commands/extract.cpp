/*
 * Turns an item name into its value as text for the EXTRACT and QUERY commands and for
 * `extractItem`'s other callers. The settings table is searched first, then this file's own table
 * of 26 items. Each item's reader either fills a buffer that it is given or returns a pointer to
 * text held elsewhere, and `extractItem` copies the result into the value it returns. Shared
 * counters are copied while `stateLock` is held and are formatted after it is released.
 * `extractCommand` walks the operand words in order and stops at the first unknown item or the
 * first variable that cannot be set.
 */
#include "commands/extract.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "audit/statistics.h"
#include "commands/command_words.h"
#include "commands/commands.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/settings_table.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/filter.h"

namespace {

using ItemReader = const char *(*)(TRANSDATA *t, char *buffer) noexcept;

// A reader may ignore its buffer and return a string literal or a transaction field instead;
// callers must use the returned pointer, not the buffer.
struct ExtractItemEntry {
  const char *name;
  ItemReader read;
};

const char *onOff(Flag value) noexcept {
  return value != 0 ? "ON" : "OFF";
}

// A value held in a signed field but meant as unsigned: 2147483648 and above read as
// 2147483647.
const char *unsignedText(char *buffer, unsigned value) noexcept {
  // Clamps rather than wraps, so 3000000000 is shown as 2147483647, never as a negative number.
  if (value > static_cast<unsigned>(INT_MAX))
    value = static_cast<unsigned>(INT_MAX);
  std::snprintf(buffer, kExtractBufferSize, "%u", value);
  return buffer;
}

// A byte total ("%d%06d" or "%d"), read in one step.
const char *totalText(const ByteTotal &total, char *buffer) noexcept {
  const ByteTotal::Parts now = total.parts();
  return byteTotalText(now.millions, now.units, buffer);
}

const char *copyText(char *buffer, const char *text) noexcept {
  std::snprintf(buffer, kExtractBufferSize, "%s", text);
  return buffer;
}

const char *signedText(char *buffer, int value) noexcept {
  std::snprintf(buffer, kExtractBufferSize, "%d", value);
  return buffer;
}

// Counters are copied under the lock; the text is built afterwards.
template <typename T> T readShared(const T &field) noexcept {
  std::lock_guard<std::mutex> guard(stateLock);
  return field;
}

const char *timeText(char *buffer, const time_t &field) noexcept {
  return copyText(buffer, formatDisplayTime(readShared(field)).c_str());
}

// The average of one of the two response rings over the samples the statistics
// are taken over.
const char *ringText(char *buffer, const int32_t (&ring)[100]) noexcept {
  // The ring, its count, its index and the span are copied under one lock, so the average comes
  // from a single consistent snapshot; `ringAverage` then works on the copy without holding the
  // lock.
  int32_t copy[100];
  int count = 0;
  int index = 0;
  int over = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    std::memcpy(copy, ring, sizeof copy);
    count = state.counters.responseCount;
    index = state.counters.responseIndex;
    over = settings.responseOver;
  }
  return copyText(buffer, formatSeconds(ringAverage(copy, count, index, over)).c_str());
}

// A captureless lambda converts to the plain `ItemReader` function pointer; `readShared` copies
// the field under `stateLock` before it is printed as a signed number.
#define COUNTER_ITEM(NAME, FIELD)                                                                  \
  {                                                                                                \
    NAME, [](TRANSDATA *, char *b) noexcept -> const char * {                                      \
      return signedText(b, readShared(FIELD));                                                     \
    }                                                                                              \
  }
// `timeText` copies the time under the lock and formats it afterwards.
#define TIME_ITEM(NAME, FIELD)                                                                     \
  {                                                                                                \
    NAME, [](TRANSDATA *, char *b) noexcept -> const char * { return timeText(b, FIELD); }         \
  }

const ExtractItemEntry kItems[] = {
    {"SERVERPROTOCOL",
     [](TRANSDATA *, char *) noexcept -> const char * {
       // Returns a literal, so the buffer is left untouched.
       return state.httpMode != 0 ? "HTTP/1.0" : "GOPHER";
     }},
    {"SERVERADDR",
     [](TRANSDATA *t, char *) noexcept -> const char * {
       // With no transaction the item reads as an empty string rather than failing.
       return t != nullptr ? t->serverAddrText : "";
     }},
    {"CLIENTADDR",
     [](TRANSDATA *t, char *) noexcept -> const char * {
       return t != nullptr ? t->clientAddrText : "";
     }},
    {"CLIENTPORT",
     [](TRANSDATA *t, char *) noexcept -> const char * {
       return t != nullptr ? t->clientPort : "";
     }},
    {"CLIENTMETHOD",
     [](TRANSDATA *t, char *) noexcept -> const char * { return t != nullptr ? t->method : ""; }},
    {"CLIENTPROTOCOL",
     [](TRANSDATA *t, char *) noexcept -> const char * { return t != nullptr ? t->protocol : ""; }},

    COUNTER_ITEM("CLIENTS", state.counters.clients),
    COUNTER_ITEM("ERRORS", state.counters.errors),
    COUNTER_ITEM("LIMITS", state.counters.limits),
    COUNTER_ITEM("PEAKCLIENTS", state.counters.peakClients),
    {"TRANSACTIONS",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       int shown = 0;
       {
         std::lock_guard<std::mutex> guard(stateLock);
         // Counts only the transactions since the last reset, with both fields read under one
         // lock: 500 in all and 420 at reset shows 80.
         shown = state.counters.transactions - state.counters.transactionsAtReset;
       }
       return signedText(b, shown);
     }},
    {"TRANSACTION",
     [](TRANSDATA *t, char *b) noexcept -> const char * {
       return signedText(b, t != nullptr ? t->transaction : 0);
     }},
    COUNTER_ITEM("GMTOFFSET", state.gmtOffset),
    {"RESPONSEOVER",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       // Shows the smaller of the configured span and the samples taken so far: a span of 100 with
       // 37 responses gives 37.
       int over = settings.responseOver;
       {
         std::lock_guard<std::mutex> guard(stateLock);
         if (state.counters.responseCount < over)
           over = state.counters.responseCount;
       }
       return signedText(b, over);
     }},
    {"BYTESREAD",
     [](TRANSDATA *t, char *b) noexcept -> const char * {
       // The field is loaded atomically; with no transaction the value is 0.
       return unsignedText(b, t != nullptr ? t->bytesRead.load() : 0u);
     }},
    {"BYTESSENT",
     [](TRANSDATA *t, char *b) noexcept -> const char * {
       return unsignedText(b, t != nullptr ? t->bytesSent.load() : 0u);
     }},
    {"BYTESREADTOTAL",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       return totalText(state.counters.bytesRead, b);
     }},
    {"BYTESSENTTOTAL",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       return totalText(state.counters.bytesSent, b);
     }},

    TIME_ITEM("LASTACCEPT", state.counters.lastAccept),
    TIME_ITEM("LASTIDLE", state.counters.lastIdle),
    TIME_ITEM("LASTRESET", state.counters.lastReset),
    TIME_ITEM("LASTSTART", state.counters.lastStart),
    {"LASTSECOND",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       // The current clock, not a stored counter, so no lock is taken.
       return copyText(b, formatDisplayTime(time(nullptr)).c_str());
     }},
    {"ELAPSED",
     [](TRANSDATA *t, char *b) noexcept -> const char * {
       return copyText(b, formatSeconds(t != nullptr ? elapsedMs(t) : 0).c_str());
     }},
    {"RESPONSETIME",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       return ringText(b, state.counters.responseTimes);
     }},
    {"READWAITTIME",
     [](TRANSDATA *, char *b) noexcept -> const char * {
       return ringText(b, state.counters.readWaitTimes);
     }},
};

#undef COUNTER_ITEM
#undef TIME_ITEM

// The settings items (flags, limits, RESPONSEGOAL, FILTER, DATADIR, SERVERPORT,
// SERVERSOFTWARE) come from the settings table; with these, EXTRACT knows 63 items.
static_assert(sizeof kItems / sizeof kItems[0] == 26, "EXTRACT's own items");
// Guarantees that `formatSettingValue` has room in the same buffer as the items in this table.
static_assert(kExtractBufferSize >= kSettingValueSize);

// A settings item: from its field, or for NETBUFFER from the calling transaction.
const char *settingText(TRANSDATA *t, const SettingEntry &entry, char *buffer) noexcept {
  // The setting with a per-connection effect reads the calling transaction's flag; with no
  // transaction it shows OFF.
  if (entry.effect == SettingEffect::connection)
    return onOff(t != nullptr ? t->netBuffer : 0);
  return formatSettingValue(entry, buffer);
}

} // namespace

std::optional<ExtractValue> extractItem(TRANSDATA *t, const char *item) noexcept {
  char buffer[kExtractBufferSize];
  const char *found = nullptr;
  // The settings table is searched before `kItems`, so a name present in both resolves to the
  // setting.
  if (const SettingEntry *entry = findSetting(item)) {
    found = settingText(t, *entry, buffer);
  } else {
    for (const ExtractItemEntry &known : kItems) {
      // Matching ignores case, and the first matching entry wins.
      if (equalsIgnoreCase(known.name, item)) {
        found = known.read(t, buffer);
        break;
      }
    }
  }
  if (found == nullptr)
    return std::nullopt;
  ExtractValue value;
  // The copy is needed because `found` may point into `buffer`, which ends when this function
  // returns.
  copyText(value.text, found);
  return value;
}

int extractCommand(TRANSDATA *t, const char *word, std::string_view text) noexcept {
  // The operands are copied into a writable buffer because `nextWord` consumes them in place.
  CommandText copy(text);
  char *operands = copy.data();
  // The first letter of the command word tells EXTRACT from QUERY.
  const bool extract = word[0] == 'E';
  char item[kWordMax + 1];
  nextWord(operands, item);
  if (item[0] == '\0') {
    reportError(t, "No item given.  Try '%s item [item]...'", word);
    return cmd_rc::kNoKeyword;
  }
  // Items are handled one by one, so any items before an unknown one have already been printed or
  // set when the error is returned.
  for (; item[0] != '\0'; nextWord(operands, item)) {
    // Upper-cased before lookup, so an EXTRACT variable is always named in upper case: `clients`
    // sets CLIENTS.
    upperCase(item);
    const std::optional<ExtractValue> found = extractItem(t, item);
    if (!found) {
      reportError(t, "'%s' is an unknown item for EXTRACT", item);
      return cmd_rc::kUnknownItem;
    }
    const char *value = found->c_str();
    // QUERY only writes each item and its value to the diagnostic output.
    if (!extract) {
      diagPrint("%s %s\n", item, value);
      continue;
    }
    if (setVariable(item, value, std::strlen(value)) != 0) {
      reportError(t, "EXTRACT could not set variable \"%s\"", item);
      return cmd_rc::kSetVariableFailed;
    }
  }
  return cmd_rc::kDone;
}
