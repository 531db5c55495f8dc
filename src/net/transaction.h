// The transaction record's life after accept: the request header (read lazily,
// when a command first needs it, or drained at completion), its lookup, the
// completion of the response and the end of the transaction.
//
// Memory rule: a `TRANSDATA` is allocated zeroed with calloc by the Run thread and
// freed with free by `endTransaction`; so are its owned texts (`bodyBuffer`,
// `statusLine`, `sendName`, allocated with malloc or strdup by the commands that
// set them) and its `HeaderLine` nodes (made by `newHeaderLine`).
//
// Every function here runs on the transaction's own Response thread.
#pragma once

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
// records its response time, writes the L line when a limit halted it, frees t and
// all it owns, and tells the front end. t must not be used afterwards. Unlike a
// thread exit this returns to its caller, so that a pooled Response thread can
// serve the next transaction; the caller must do nothing more with t.
void endTransaction(TRANSDATA *t) noexcept;

// Pauses the caller (the Run thread) up to `ms` while `limitClients` transactions are
// live; ends early when one of them ends (`endTransaction` wakes it) or the server is
// closing.
void waitForFreeSlot(int ms) noexcept;

// A new header node holding `length` bytes of `text`, or null when no memory.
[[nodiscard]] HeaderLine *newHeaderLine(const char *text, int length) noexcept;
// Appends `line` at the end of the list first/last.
void appendHeaderLine(HeaderLine *&first, HeaderLine *&last, HeaderLine *line) noexcept;
// Frees a whole list and sets both ends to null.
void freeHeaderLines(HeaderLine *&first, HeaderLine *&last) noexcept;
