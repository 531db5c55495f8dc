/*
 * Resets the statistics counters by name and turns byte totals into text. A reset name is looked
 * up without regard to case in `kItems` and carried out by `resetOne`, which takes `stateLock` for
 * each plain counter. The byte totals are emptied through `ByteTotal::take` without that lock, and
 * audit lines are written only after any lock is released. ALL stamps `lastReset` and then resets
 * each other group in turn. `recordResponseSample` fills the 100-slot response rings while the
 * caller holds the lock.
 */
#include "audit/statistics.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <strings.h>

#include "audit/audit_file.h"
#include "core/front_end.h"
#include "core/server_state.h"

namespace {

// The reset items; ALL resets the others in this order.
enum class Item { All, Bytes, Errors, Limits, Peak, Response, Transactions, Unknown };

struct ItemName {
  const char *name;
  Item item;
};

constexpr ItemName kItems[] = {
    {"ALL", Item::All},
    {"BYTES", Item::Bytes},
    {"ERRORS", Item::Errors},
    {"LIMITS", Item::Limits},
    {"PEAK", Item::Peak},
    {"RESPONSE", Item::Response},
    {"TRANSACTIONS", Item::Transactions},
};

// Null, and any name not in `kItems`, gives Unknown, which `resetOne` refuses with -1; "bytes"
// matches BYTES.
Item findItem(const char *name) noexcept {
  if (name == nullptr)
    return Item::Unknown;
  for (const ItemName &entry : kItems) {
    if (strcasecmp(entry.name, name) == 0)
      return entry.item;
  }
  return Item::Unknown;
}

void resetBytes() noexcept {
  // Each total is taken and emptied in one step, so no byte counted meanwhile is lost.
  const int32_t transactions = state.counters.transactions;
  const ByteTotal::Parts sentTotal = state.counters.bytesSent.take();
  const ByteTotal::Parts readTotal = state.counters.bytesRead.take();
  if (!settings.auditInfo)
    return;
  // The audit line is written only when at least one of the four parts taken is not zero.
  if ((sentTotal.millions | sentTotal.units | readTotal.millions | readTotal.units) == 0)
    return;
  char sent[24];
  char received[24];
  auditWrite("I %d Bytes sent %s received %s", transactions,
             byteTotalText(sentTotal.millions, sentTotal.units, sent),
             byteTotalText(readTotal.millions, readTotal.units, received));
}

// The peak restarts at the current client count rather than at zero, so after a reset it starts
// from the clients still connected; the old peak is audited only when it was above zero.
void resetPeak() noexcept {
  int32_t oldPeak = 0;
  int32_t transactions = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    oldPeak = state.counters.peakClients;
    transactions = state.counters.transactions;
    state.counters.peakClients = state.counters.clients;
  }
  if (settings.auditInfo && oldPeak > 0)
    auditWrite("I %d Peak clients %li", transactions, static_cast<long>(oldPeak));
}

int resetOne(Item item) noexcept {
  switch (item) {
  case Item::Bytes:
    resetBytes();
    return 0;
  case Item::Peak:
    resetPeak();
    return 0;
  case Item::Errors: {
    std::lock_guard<std::mutex> guard(stateLock);
    state.counters.errors = 0;
    return 0;
  }
  case Item::Limits: {
    std::lock_guard<std::mutex> guard(stateLock);
    state.counters.limits = 0;
    return 0;
  }
  case Item::Response: {
    std::lock_guard<std::mutex> guard(stateLock);
    state.counters.responseCount = 0;
    state.counters.responseIndex = 0;
    return 0;
  }
  case Item::Transactions: {
    std::lock_guard<std::mutex> guard(stateLock);
    state.counters.transactionsAtReset = state.counters.transactions;
    return 0;
  }
  case Item::All: {
    {
      std::lock_guard<std::mutex> guard(stateLock);
      state.counters.lastReset = time(nullptr);
    }
    // Each part takes `stateLock` on its own, so another thread may see some groups already reset
    // and others not yet.
    for (Item part : {Item::Bytes, Item::Errors, Item::Limits, Item::Peak, Item::Response,
                      Item::Transactions}) {
      int rc = resetOne(part);
      if (rc != 0)
        return rc;
    }
    return 0;
  }
  case Item::Unknown:
    break;
  }
  return -1;
}

} // namespace

void countBytes(int count, ByteTotal &total) noexcept {
  total.add(count);
}

int resetCounter(const char *item, bool notify) noexcept {
  int rc = resetOne(findItem(item));
  if (rc == 0 && notify)
    postToWindow(UM_REFRESH);
  return rc;
}

char *byteWords(long millions, long units, char *buffer) noexcept {
  if (millions != 0) {
    // Rounds the units to hundredths of a million. Millions 3 and units 456789 give 461789 / 10000
    // = 46, so "3.46 Mbytes"; units 995000 round to 100, which carries into the next million.
    long hundredths = (units + 5000) / 10000;
    if (hundredths > 99) {
      ++millions;
      hundredths -= 100;
    }
    snprintf(buffer, 32, "%li.%02li Mbytes", millions, hundredths);
  } else if (units >= 1000) {
    long kilobytes = units / 1000;
    // Units 1950 give 1 kilobyte and (950 + 50) / 100 = 10 tenths, which carries to "2.0 kbytes".
    long tenths = (units % 1000 + 50) / 100;
    if (tenths > 9) {
      ++kilobytes;
      tenths -= 10;
    }
    snprintf(buffer, 32, "%li.%li kbytes", kilobytes, tenths);
  } else if (units == 0) {
    snprintf(buffer, 32, "No bytes");
  } else if (units == 1) {
    snprintf(buffer, 32, "One byte");
  } else {
    snprintf(buffer, 32, "%li bytes", units);
  }
  return buffer;
}

char *byteTotalText(int32_t millions, int32_t units, char *buffer) noexcept {
  // The units are padded to six digits after the millions: 12 and 345 give "12000345".
  if (millions != 0)
    snprintf(buffer, 24, "%d%06d", millions, units);
  else
    snprintf(buffer, 24, "%d", units);
  return buffer;
}

void recordResponseSample(StatisticsCounters &counters, int32_t responseMs,
                          int32_t readWaitMs) noexcept {
  int32_t slot = counters.responseIndex;
  // An index outside 0..99 restarts the ring at slot 0.
  if (slot < 0 || slot > 99)
    slot = 0;
  counters.responseTimes[slot] = responseMs;
  counters.readWaitTimes[slot] = readWaitMs;
  counters.responseIndex = slot == 99 ? 0 : slot + 1;
  // The count stops at INT32_MAX instead of wrapping.
  if (counters.responseCount < INT32_MAX)
    ++counters.responseCount;
}
