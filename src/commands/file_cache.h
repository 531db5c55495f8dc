// The file command cache and the two If-Modified-Since date readers.
//
// The cache remembers, per request selector, the operands of the last FILE command
// that answered it, so a later request for the same selector can be answered by
// replaying that command. It has 31 buckets (newest entry first), holds at most 100
// entries and evicts at random beyond that. Every operation may be called from any
// thread: Response threads store and look up, SET, the options notebook and the
// listener's teardown flush.
//
// DESIGN: one private mutex guards every bucket, the count and the random seed; it
// is held for the whole of each operation and never while `stateLock` is held (the
// whole lock order is in core/server_state.h). It is
// a static object, so it exists before any thread can reach the cache; the seed is
// taken from the clock at the first operation.
#pragma once

#include <ctime>

#include "core/codes.h"

struct TRANSDATA;

inline constexpr int kFileCacheBuckets = 31; // number of hash buckets
inline constexpr int kFileCacheLimit = 100;  // most entries kept after a store
// The longest text that is replayed (987): "FILE NOCACHE " and the text make a
// command of at most kCommandMax characters.
inline constexpr int kFileCacheReplayMax = kCommandMax - 13;

// The bucket of a selector: the sum of 7 * byte + 5 over its bytes, modulo 31.
[[nodiscard]] int fileCacheHash(const char *key) noexcept;

// The Response thread's lookup. `command` holds at least kCommandMax + 1 bytes. When
// `fastFile` is on and an entry for the transaction's `selector` exists whose
// capacity is at most 987, writes "FILE NOCACHE " followed by the stored operands
// into `command` and returns true; the caller then dispatches that command (and,
// with `fastFilter` on, runs the filter afterwards all the same). Otherwise leaves
// `command` empty and returns false. Call it only for a GET or HEAD request or on a
// Gopher server.
[[nodiscard]] bool fileCacheLookup(TRANSDATA *t, char *command) noexcept;

// Remembers `text` (FILE's operands) for the transaction's `selector`, replacing the
// text of an existing entry in place when it fits. Returns false when no memory was
// available (the store is then skipped).
bool fileCacheStore(TRANSDATA *t, const char *text) noexcept;

// Removes every entry. Called when the filter or the data directory changes, when
// the cache is switched in the notebook, and at the listener's teardown.
void flushFileCache() noexcept;

// Reads an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"). Returns seconds since
// 1970 GMT, or a negative code naming the first check that failed: -2 too short,
// -3 junk after the date, -4 no comma, -5 no "GMT", -6 day, -7 year, -8 hour,
// -9 minute, -10 second, -11 month, -1 a time that does not convert.
[[nodiscard]] time_t parseRfc1123Date(const char *text) noexcept;

// Reads an RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT"); two-digit years below
// 90 are 20xx. Returns seconds since 1970 GMT or the same negative codes.
[[nodiscard]] time_t parseRfc850Date(const char *text) noexcept;
