// The transaction record's life after accept: the request header (read lazily,
// when a command first needs it, or drained at completion), its lookup, the
// completion of the response and the end of the transaction.
//
// Ownership: the Run thread makes a `TRANSDATA` with std::make_unique and hands it to
// a Response thread, which passes it to `endTransaction` at the end; the record owns
// everything it holds.
//
// Every function here runs on the transaction's own Response thread.
#pragma once

#include <memory>

#include "net/transdata.h"

// Reads the request header if it has not been read; with `discard` the lines are
// dropped. 0 (also for a request without a header), a negative network code, -5 no
// memory, or -3 when the header passed `limitHeader` (the transaction is then
// halted).
[[nodiscard]] int readHeader(TRANSDATA *t, int discard) noexcept;

// The value of request header field `name` (one trailing ':' ignored, any case):
// n 0 the last matching line, n 1, 2, ... the first, second, ... Null when there is
// no such line or the header has not been read.
[[nodiscard]] const char *findHeaderField(const TRANSDATA *t, const char *name, int n) noexcept;

// Finishes the response: the Gopher terminator line in text mode, the unread
// request header drained, the connection closed, and with `what` the C audit line
// ("Sent <what> \"<name>\"<suffix>" or "Sent <what>"). Sets `completed`. Returns 0
// or the error of sending the terminator.
int completeResponse(TRANSDATA *t, const char *what, const char *name, const char *suffix) noexcept;

// Ends the transaction: completes it if needed, unregisters it from the watchdog,
// records its response time, writes the L line when a limit halted it, destroys the
// record and tells the front end. A C line left to a later write may not be on disk
// yet (`auditUnsettled`): the caller waits for it (`auditSettle`) or passes it on
// (`auditPassOn`). Unlike a thread exit this returns to its caller, so that a pooled
// Response thread can serve the next transaction.
void endTransaction(std::unique_ptr<TRANSDATA> t) noexcept;

// Pauses the caller (the Run thread) up to `ms` while `limitClients` transactions are
// live; ends early when one of them ends (`endTransaction` wakes it) or the server is
// closing.
void waitForFreeSlot(int ms) noexcept;
