#include "net/watchdog.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/helpers.h"
#include "core/settings_file.h"

std::mutex watchMutex;

namespace {

// Set when memory was freed in bulk; the next tick gives it back to the system.
std::atomic<bool> trimWanted{false};

// Stops the filter of a halted transaction; installed by the filter interface.
std::atomic<HaltFilterHook> haltFilterHook{nullptr};

constexpr int kLargestMs = INT_MAX;         // the fine clock's "does not fit" value
constexpr int kSaveEveryTicks = 9;          // settings are saved at most this often
constexpr long long kClockJumpSeconds = 10; // a larger drift is a clock change
constexpr size_t kWatchdogStack = 256 * 1024;

// Stop request for the Watchdog thread, and its handle while it runs. No other lock
// is taken under `stopMutex` (lock order: core/server_state.h).
std::mutex stopMutex;
std::condition_variable stopSignal;
bool stopAsked = false;
bool watchdogStarted = false;
pthread_t watchdogHandle{};

unsigned loadBytes(const std::atomic<unsigned> &field) noexcept {
  return field.load(std::memory_order_relaxed);
}

// Sleeps one tick; true when the thread is to end instead.
bool sleepTick(int seconds, bool &failed) noexcept {
  try {
    std::unique_lock<std::mutex> lock(stopMutex);
    return stopSignal.wait_for(lock, std::chrono::seconds(seconds), [] { return stopAsked; });
  } catch (...) {
    failed = true;
    return true;
  }
}

// The ending of the L line for a limit kind (" seconds total" for -2).
const char *limitText(int kind) noexcept {
  switch (kind) {
  case -1:
    return " seconds inactive";
  case -2:
    return " seconds total";
  case -3:
    return "kB of header read";
  case -4:
    return "kB of body data requested";
  default:
    return "";
  }
}

// The L line of a transaction whose connection the watchdog cut off.
struct CutOffLine {
  int transaction; // its number
  int kind;        // the limit that halted it
  int value;       // the amount shown
};
constexpr int kCutOffLinesPerTick = 32; // more wait for the next tick

// A transaction halted at an earlier tick that is still registered has a filter that
// goes on regardless (it traps HALT, or waits outside the interpreter). Its client
// must not wait for it: the connection is shut down, the limit is counted and its
// L line noted here, and the filter is asked to halt once more. The Response thread
// ends the transaction whenever its filter does. The caller holds `watchMutex`.
bool cutOff(WatchRecord &record, CutOffLine &line) noexcept {
  TRANSDATA *t = record.trans;
  record.cutOff = 1;
  // Marked first, so that the thread, seeing its connection shut, writes no N line.
  const bool first = t->limitAudited.exchange(1) == 0;
  if (!t->socketReleased)
    (void)shutdown(t->socket, SHUT_RDWR);
  if (state.diag)
    diagPrint("%d: Watchdog cut off a transaction whose filter did not stop\n", record.transaction);
  HaltFilterHook hook = haltFilterHook.load();
  if (hook != nullptr && !pthread_equal(t->responseThread, pthread_t{}))
    (void)hook(t);
  if (!first)
    return false;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    ++state.counters.limits;
  }
  line = {record.transaction, t->limitKind.load(), t->limitValue.load()};
  return true;
}

// Walks the watch list once: halts every transaction past a time limit, and cuts off
// one that was halted at an earlier tick and has not ended since. Returns the number
// of L lines noted in `lines` (written by the caller, outside `watchMutex`).
int checkWatchList(time_t now, CutOffLine *lines) noexcept {
  int inactiveLimit = settings.limitTimeInactive;
  int totalLimit = settings.limitTimeTotal;
  int checked = 0;
  int noted = 0;
  {
    std::lock_guard<std::mutex> watchLock(watchMutex);
    for (WatchRecord *record = state.watchList; record != nullptr; record = record->next) {
      ++checked;
      if (record->haltedAt != 0) {
        if (!record->cutOff && now > record->haltedAt && noted < kCutOffLinesPerTick &&
            cutOff(*record, lines[noted]))
          ++noted;
        continue;
      }
      if (haltPending(record->trans)) {
        // Halted by its own thread (a size limit): it gets the same time to end.
        record->haltedAt = now;
        continue;
      }
      if (inactiveLimit == 0 && totalLimit == 0)
        continue;
      unsigned bytes = 0;
      if (inactiveLimit != 0)
        bytes = loadBytes(record->trans->bytesSent) + loadBytes(record->trans->bytesRead);
      WatchVerdict verdict = watchDecision(*record, now, bytes, inactiveLimit, totalLimit);
      if (verdict.kind == 0)
        continue;
      if (state.diag)
        diagPrint("%d: Watchdog closing transaction\n", record->transaction);
      haltTransaction(record->trans, verdict.kind, verdict.value);
      record->haltedAt = now;
    }
  }
  if (state.diag && checked > 0)
    diagPrint("Watchdog checked %d\n", checked);
  return noted;
}

// Writes the L lines of the transactions cut off at this tick.
void auditCutOffs(const CutOffLine *lines, int count) noexcept {
  for (int i = 0; i < count; ++i)
    auditHaltLine(lines[i].transaction, lines[i].kind, lines[i].value);
}

void *watchdogEntry(void *) {
  watchdogThread();
  return nullptr;
}

} // namespace

int watchdogInterval(int limitTimeInactive, int limitTimeTotal) noexcept {
  long long interval = limitTimeInactive != 0 ? limitTimeInactive : limitTimeTotal;
  interval = (interval + 1) / 2;
  if (interval <= 0 || interval > 5)
    interval = 5;
  return static_cast<int>(interval);
}

WatchVerdict watchDecision(WatchRecord &record, time_t now, unsigned bytes, int limitTimeInactive,
                           int limitTimeTotal) noexcept {
  long long inactive = 0;
  if (limitTimeInactive != 0) {
    if (bytes != record.lastBytes) {
      record.lastBytes = bytes;
      record.lastActivity = now;
    } else if (now > record.lastActivity) {
      inactive = now - record.lastActivity;
    }
  }
  long long total = 0;
  if (limitTimeTotal != 0 && now > record.startTime)
    total = now - record.startTime;
  if (limitTimeInactive != 0 && inactive > limitTimeInactive)
    return {-1, static_cast<int>(inactive > INT_MAX ? INT_MAX : inactive)};
  if (limitTimeTotal != 0 && total > limitTimeTotal)
    return {-2, static_cast<int>(total > INT_MAX ? INT_MAX : total)};
  return {0, 0};
}

void watchdogThread() noexcept {
  time_t previousTime = time(nullptr);
  int32_t previousTransactions = 0;
  int saveCounter = 0;
  for (;;) {
    int interval = watchdogInterval(settings.limitTimeInactive, settings.limitTimeTotal);
    bool failed = false;
    if (sleepTick(interval, failed)) {
      if (failed)
        reportFailure("Unable to run watchdog timer");
      return;
    }

    time_t now = time(nullptr);
    long long drift = static_cast<long long>(now - previousTime) - interval;
    if (drift > kClockJumpSeconds || drift < -kClockJumpSeconds) {
      now = setTimeZone();
      if (settings.auditActive)
        auditWrite("D 0 Clock adjustment detected [%ds]", static_cast<int>(drift));
    }
    previousTime = now;

    ++saveCounter;
    if (state.settingsChanged && saveCounter >= kSaveEveryTicks) {
      state.settingsChanged = 0;
      saveCounter = 0;
      saveSettings();
    }

    {
      std::lock_guard<std::mutex> lock(stateLock);
      if (state.counters.clients == 0 && state.counters.transactions == previousTransactions)
        settings.filterCheckPending = 1;
      previousTransactions = state.counters.transactions;
    }

    (void)auditFlush();
    if (trimWanted.exchange(false))
      malloc_trim(0);

    // The watch list is looked at only under watchMutex, in checkWatchList.
    CutOffLine cutOffLines[kCutOffLinesPerTick];
    auditCutOffs(cutOffLines, checkWatchList(now, cutOffLines));
  }
}

int startWatchdog() noexcept {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (watchdogStarted)
      return 0;
    stopAsked = false;
  }
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0)
    return rc;
  rc = pthread_attr_setstacksize(&attributes, kWatchdogStack);
  if (rc == 0)
    rc = pthread_create(&watchdogHandle, &attributes, watchdogEntry, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(stopMutex);
    watchdogStarted = true;
  }
  return rc;
}

void stopWatchdog() noexcept {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (!watchdogStarted)
      return;
    stopAsked = true;
    watchdogStarted = false;
  }
  stopSignal.notify_all();
  pthread_join(watchdogHandle, nullptr);
}

void watchTransaction(TRANSDATA *t, int reg) noexcept {
  setCurrentTransaction(t);
  if (reg != 0) {
    auto *record = static_cast<WatchRecord *>(calloc(1, sizeof(WatchRecord)));
    if (record == nullptr) {
      reportFailure("Unable to allocate storage for Watchdog");
      return;
    }
    record->trans = t;
    record->transaction = t->transaction;
    record->startTime = record->lastActivity = time(nullptr);
    record->lastBytes = loadBytes(t->bytesSent) + loadBytes(t->bytesRead);
    std::lock_guard<std::mutex> watchLock(watchMutex);
    record->next = state.watchList;
    state.watchList = record;
    return;
  }
  WatchRecord *found = nullptr;
  {
    std::lock_guard<std::mutex> watchLock(watchMutex);
    for (WatchRecord **link = &state.watchList; *link != nullptr; link = &(*link)->next) {
      if ((*link)->transaction == t->transaction) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  free(found);
}

void requestMemoryTrim() noexcept {
  trimWanted.store(true);
}

void setHaltFilterHook(HaltFilterHook hook) noexcept {
  haltFilterHook.store(hook);
}

void auditHaltLine(int transaction, int kind, int value) noexcept {
  if (settings.auditLimit)
    (void)auditWrite("L %d %s %d%s", transaction, "Transaction halted after", value,
                     limitText(kind));
}

int haltTransaction(TRANSDATA *t, int kind, int value) noexcept {
  {
    // Two threads may halt the same transaction (the watchdog and the header
    // reader): the lock keeps each kind with its value. The release store of the
    // request publishes both to readers, which check the request first.
    std::lock_guard<std::mutex> lock(stateLock);
    t->limitKind.store(kind, std::memory_order_relaxed);
    t->limitValue.store(value, std::memory_order_relaxed);
    t->haltRequested.store(1, std::memory_order_release);
  }
  // A transaction whose Response thread is not yet known runs no filter to halt;
  // it still stops at its next network wait.
  HaltFilterHook hook = haltFilterHook.load();
  if (hook != nullptr && !pthread_equal(t->responseThread, pthread_t{}) && hook(t) == 0) {
    t->rexxHaltSent.store(1, std::memory_order_relaxed);
  }
  return kind;
}

unsigned millisecondClock() noexcept {
  auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
  return static_cast<unsigned>(static_cast<uint64_t>(ms));
}

FineTime fineTimerStart() noexcept {
  return std::chrono::steady_clock::now();
}

int fineElapsedMs(FineTime start) noexcept {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0)
    return -1;
  if (ms >= static_cast<long long>(kLargestMs))
    return kLargestMs;
  return static_cast<int>(ms);
}

int elapsedMs(TRANSDATA *t) noexcept {
  if (t->fineTimerOn) {
    int ms = fineElapsedMs(t->fineStart);
    if (ms >= 0 && ms >= t->lastElapsedMs && ms != kLargestMs) {
      t->lastElapsedMs = ms;
      return ms;
    }
    t->fineTimerOn = 0;
    if (state.diag2)
      diagPrint("Reverting to coarse timer\n");
  }
  unsigned coarse = millisecondClock() - t->startMs;
  int ms = coarse > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(coarse);
  if (ms < t->lastElapsedMs)
    ms = t->lastElapsedMs;
  t->lastElapsedMs = ms;
  return ms;
}
