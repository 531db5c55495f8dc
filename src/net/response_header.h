// The HTTP/1.0 response header: built from what the request and the filter's
// RESPONSE and HEADER commands left in the transaction, and sent in one piece.
//
// Callers: the commands that start a response body (FILE, VAR, STRING, SEND and
// the dispatcher's own responses) and STRING for single lines. Response thread of
// the transaction only.
#pragma once

#include <cstdint>

#include "net/transdata.h"

// Sends the response header when the request was a full request. `contentType`
// empty (or null) for none; `length` negative when no length is given. Returns 0
// (also when no header is due), -5 after reportError, or the result of netWrite.
[[nodiscard]] int sendResponseHeader(TRANSDATA *t, const char *contentType,
                                     int64_t length) noexcept;

// Sends `text`, then CR LF unless the text already ends with CR LF. Returns the
// first failure or 0.
[[nodiscard]] int sendLine(TRANSDATA *t, const char *text) noexcept;
