// The Response threads: each serves one transaction at a time from its zeroed
// `TRANSDATA`: it reads and parses the request line, optionally answers from the file
// command cache, runs the filter with the three request arguments, executes the
// string the filter returns as one more command and ends the transaction.
//
// Threads are kept in a pool and reused: a thread that has ended its transaction
// resets its interpreter state and waits for the next one; the most recently idle
// thread is handed the next. `startResponseThread` is called by the Run thread; the
// parsing functions are pure and thread safe.
//
// DESIGN: the Run thread hands a complete `TRANSDATA` to an idle pooled thread (or a
// new one, with a 1 MB stack for the Rexx interpreter) under the pool's own lock, and
// stores `responseThread` and `threadId` in it before the handover, so the watchdog
// can signal the right thread from the moment the transaction registers. From then on
// only that thread touches the record, apart from the halt fields the watchdog writes
// under `stateLock`.
#pragma once

#include <memory>

#include "core/codes.h"

#include "net/transdata.h"

inline constexpr int kRequestLineMax = kCommandMax; // characters of a request line

// Hands `t` to a Response thread, which then owns it. 0, or -1 when no thread could
// be started (`t` is then still the caller's).
[[nodiscard]] int startResponseThread(std::unique_ptr<TRANSDATA> &t) noexcept;

// Serves one transaction on the calling thread and ends it.
void responseThread(std::unique_ptr<TRANSDATA> t) noexcept;

// Parses an HTTP request line (NUL-terminated) into `method`, `isGet`, `isHead`,
// `noBody`, `protocol` and `fullRequest` of `t`, and decodes the path into `selector`
// (each %xx but %00 becomes its byte).
void parseHttpRequestLine(TRANSDATA *t, const char *line) noexcept;

// Gopher: cuts `line` at its first TAB and returns the search text after it, or ""
// when the line has no TAB.
const char *splitGopherSearch(char *line) noexcept;

// Number of pooled Response threads waiting for work (for tests and diagnostics).
[[nodiscard]] int idleResponseThreads() noexcept;
