// The statistics counters' operations: adding to the byte totals, resetting a group of
// counters with its audit lines, recording a response sample and the byte totals in
// words and in digits. The counters themselves live in `state.counters`.
//
// Any thread may call these. Every change of a counter is made under `stateLock`,
// except the byte totals, which are atomic (`ByteTotal`) so that no send or receive
// takes the lock; audit lines and window notifications are issued after the lock is
// released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/shared_value.h"

struct StatisticsCounters;

// Adds `count` bytes to one byte total (`state.counters.bytesSent` or `bytesRead`)
// without a lock. Shown as millions plus units, the millions saturate at 2147483647.
void countBytes(int count, ByteTotal &total) noexcept;

// Resets one group of counters: ALL, BYTES, ERRORS, LIMITS, PEAK, RESPONSE or
// TRANSACTIONS, in any case. 0 on success, -1 for any other name (nothing changes).
// With `notify`, UM_REFRESH is posted after a successful reset.
[[nodiscard]] int resetCounter(const char *item, bool notify) noexcept;

// A byte total in words: "No bytes", "One byte", "%li bytes", "%li.%li kbytes" or
// "%li.%02li Mbytes". `buffer` holds at least 32 bytes; returns it.
char *byteWords(long millions, long units, char *buffer) noexcept;

// A byte total in digits: "%d%06d" when the millions are not zero, else "%d".
// `buffer` holds at least 24 bytes; returns it.
char *byteTotalText(int32_t millions, int32_t units, char *buffer) noexcept;

// Records one response sample in the rings: the response time and the read-wait time
// go to slot `responseIndex`, which advances (99 wraps to 0), and `responseCount`
// grows. The caller holds `stateLock`.
void recordResponseSample(StatisticsCounters &counters, int32_t responseMs,
                          int32_t readWaitMs) noexcept;
