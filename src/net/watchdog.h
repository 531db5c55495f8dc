// The Watchdog thread, the halt protocol and the clocks.
//
// Owns `watchMutex` and the watch list (`state.watchList`, one `WatchRecord` per
// registered transaction), the Watchdog thread itself, and the two clocks every
// elapsed time is taken from: the fine timer (std::chrono::steady_clock) and the
// coarse millisecond clock (a 32-bit count of the same clock that wraps).
//
// Callers: main starts and stops the thread (`startWatchdog`, `stopWatchdog`); the
// Run thread reads the clocks at accept (`millisecondClock`, `fineTimerStart`);
// Response threads register and unregister (`watchTransaction`) and read their
// elapsed time (`elapsedMs`, own transaction only); any thread that detects a limit
// calls `haltTransaction`.
//
// DESIGN: the Watchdog thread wakes every 1 to 5 seconds (at most half the shorter
// time limit). Each tick it checks the clock for a jump, saves changed settings at
// most once every 9 ticks, marks an idle server for the filter check, flushes the
// audit file and walks the watch list under `watchMutex`. A transaction that has
// moved no byte for `limitTimeInactive` seconds, or has lived `limitTimeTotal`
// seconds, is halted: its halt fields are set under `stateLock` and its filter is
// signalled; its own thread notices the request at its next network wait slice and
// ends itself. One that is still registered a tick later has a filter that does not
// stop (it traps HALT, or waits outside the interpreter): the watchdog shuts its
// connection down, so that its client is cut off all the same, writes its L line
// and asks the filter to halt again; the thread ends the transaction whenever the
// filter ends. The watchdog never frees a `TRANSDATA`: a transaction unregisters
// (which takes `watchMutex`) before it is freed, and `netClose` marks the socket
// as released under `watchMutex` before closing it. Lock order: `watchMutex`, then
// `stateLock`, never the reverse (the whole order: core/server_state.h).
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

#include "net/transdata.h"

// Guards `state.watchList`. Exists from static initialisation on, so it is there
// before the Run thread accepts its first client.
extern std::mutex watchMutex;

// The body of the Watchdog thread. Runs until `stopWatchdog` is called, or until
// its sleep fails ("Unable to run watchdog timer").
void watchdogThread() noexcept;

// Starts the Watchdog thread (main, once, after the settings are loaded). Returns
// 0, or the pthread error code when the thread could not be started.
[[nodiscard]] int startWatchdog() noexcept;
// Wakes the Watchdog thread, makes it end and waits for it (main, at shut-down,
// after the Run thread has ended). Safe to call when it never started or twice.
void stopWatchdog() noexcept;

// Registers (`reg` 1) or unregisters (`reg` 0) transaction t with the watchdog;
// both first store t as the calling thread's `currentTransaction`. Response thread
// of t only.
void watchTransaction(TRANSDATA *t, int reg) noexcept;

// Asks the Watchdog thread to give freed memory back to the system at its next tick
// (after a thread that held much of it has ended). Any thread.
void requestMemoryTrim() noexcept;

// Asks the filter running for a transaction to halt; 0 when the request was passed
// on. The filter interface installs it (`prepareRexxProcess`), so that the network
// layer never calls up into it; until then a halt only reaches the network waits.
using HaltFilterHook = int (*)(const TRANSDATA *t) noexcept;
void setHaltFilterHook(HaltFilterHook hook) noexcept;

// Asks transaction t to halt with limit kind `kind` (-1 inactive, -2 total,
// -3 header, -4 body) and the amount `value` for its L line. Sets the halt fields
// under `stateLock` and passes the request to the halt hook. Returns `kind`. Any thread.
int haltTransaction(TRANSDATA *t, int kind, int value) noexcept;

// Writes the L line of a transaction halted by a limit ("L 7 Transaction halted
// after 61 seconds total" for kind -2, value 61) when `auditLimit` is on. Any thread.
void auditHaltLine(int transaction, int kind, int value) noexcept;

// True once a halt has been requested for t; its kind and value are then final.
[[nodiscard]] inline bool haltPending(const TRANSDATA *t) noexcept {
  return t->haltRequested.load(std::memory_order_acquire) != 0;
}

// The coarse clock: milliseconds from CLOCK_MONOTONIC as a 32-bit count that wraps.
[[nodiscard]] unsigned millisecondClock() noexcept;
// The fine timer's reading now.
[[nodiscard]] FineTime fineTimerStart() noexcept;
// Milliseconds since a `fineTimerStart` reading, at most 2,147,483,647, or -1 when
// the reading lies in the future.
[[nodiscard]] int fineElapsedMs(FineTime start) noexcept;
// Milliseconds since transaction t was accepted; never decreases for t. Response
// thread of t only.
[[nodiscard]] int elapsedMs(TRANSDATA *t) noexcept;

// The tick in seconds for the given limits: half the shorter non-zero limit,
// rounded up, 1 to 5.
[[nodiscard]] int watchdogInterval(int limitTimeInactive, int limitTimeTotal) noexcept;

// What one tick decides for one watched transaction.
struct WatchVerdict {
  int kind;  // 0 keep watching, -1 halt (inactive), -2 halt (total)
  int value; // seconds to show in the L line when halted
};

// The per-transaction decision of a tick, free of clocks and locks: `now` is the
// time of day, `bytes` the transaction's bytesSent + bytesRead just read. Updates
// the record's `lastBytes` and `lastActivity` when bytes moved.
[[nodiscard]] WatchVerdict watchDecision(WatchRecord &record, time_t now, unsigned bytes,
                                         int limitTimeInactive, int limitTimeTotal) noexcept;
