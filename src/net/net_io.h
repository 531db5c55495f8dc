// The network layer through which a Response thread talks to its client.
//
// Owns each connection's `NETDATA` (allocated by `netOpen`, freed by `netClose`)
// and the byte counts and response timing kept in `TRANSDATA`. Reading is by lines
// (CR and NUL dropped, LF ends the line) or by exact byte counts, through a
// 1000-byte receive buffer; writing sends a whole buffer in slices of 31744 bytes.
// Neither has a time-out of its own: waits are poll slices of 127 ms (73 ms in
// `netWaitInput`) so that a halt request is noticed within one slice, and an EINTR
// from the halt signal with a halt pending stops the wait at once.
//
// Only the transaction's own Response thread calls these for its connection;
// `hostName` may be called by any thread.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

#include "core/codes.h"
#include "core/helpers.h"
#include "net/transdata.h"

// The system calls of this layer, replaceable so that tests can inject failures
// (ECONNRESET, ENOBUFS, short sends). Set once before any connection is served.
struct NetCalls {
  ssize_t (*recv)(int socket, void *buffer, size_t length, int flags);
  ssize_t (*send)(int socket, const void *buffer, size_t length, int flags);
  int (*poll)(pollfd *fds, nfds_t count, int timeoutMs);
};
extern NetCalls netCalls;
// The real system calls.
[[nodiscard]] NetCalls systemNetCalls() noexcept;

inline constexpr int kNetReceiveMax = 1000; // bytes asked for by each receive
inline constexpr int kNetSendSlice = 31744; // most bytes handed to one send
// SO_SNDBUF of every connection (set on the listening socket, which passes it on).
inline constexpr int kSendBufferBytes = 8192;
inline constexpr int kNetReadSliceMs = 127; // wait slice of reads and sends
inline constexpr int kNetInputSliceMs = 73; // wait slice of netWaitInput

// Gives t its NETDATA if it has none. net_rc::kOk, or net_rc::kNoMemory after
// reportError.
[[nodiscard]] int netOpen(TRANSDATA *t) noexcept;

// Reads one line into `line` (at least max + 1 bytes), without its end (LF; CR and
// NUL are dropped wherever they are), terminated. A longer line is cut at `max` and
// its rest stays buffered. A line of exactly `max` characters is returned at once;
// its line end is taken by the next line read, so that it does not read as an empty
// line. Returns the line's length, net_rc::kReceiveFailed when the client went away
// or the receive failed, or t's limit kind when it was halted.
[[nodiscard]] int netReadLine(TRANSDATA *t, char *line, int max) noexcept;

// Discards the rest of a line that `netReadLine` cut at its `max` characters, up to
// `max` characters a call: returns how many it discarded, with `ended` set once the
// line end has been taken (at once when the last line read was not cut). Fails as
// netReadLine does.
[[nodiscard]] int netSkipLine(TRANSDATA *t, int max, bool &ended) noexcept;

// Reads exactly `count` bytes into `buffer`. Returns `count`, or the failures of
// netReadLine.
[[nodiscard]] int netReadExact(TRANSDATA *t, char *buffer, int count) noexcept;

// 1 when data can be read now or arrives within timeoutMs (capped at 60000),
// else 0 (also on a halt request or a poll failure).
[[nodiscard]] int netWaitInput(TRANSDATA *t, int timeoutMs) noexcept;

// Sends all `length` bytes of `data`. The first call notes the response time.
// Returns net_rc::kOk, net_rc::kSendFailed when the send failed (then every later
// call fails at once), or t's limit kind when it was halted. `moreFollows` tells the
// system that the caller writes again (or closes) at once, so that the bytes may go
// out together with the next ones (MSG_MORE): a response header and a short body
// then leave in one segment.
[[nodiscard]] int netWrite(TRANSDATA *t, const char *data, size_t length,
                           bool moreFollows = false) noexcept;

// TCP_NODELAY on when netBuffer is 0, off when it is 1. net_rc::kOk (also without
// NETDATA), or net_rc::kSendFailed after reportError.
[[nodiscard]] int netSetNoDelay(TRANSDATA *t, int netBuffer) noexcept;

// Closes the connection and frees NETDATA. Unless t was halted, the close lingers up
// to 30 s while some of what was sent is not yet acknowledged by the client. Safe to
// call twice.
void netClose(TRANSDATA *t) noexcept;

// The host name of an IPv4 address (host byte order) by reverse lookup, or its
// dotted form when there is none or it is longer than 100 characters. Any thread.
[[nodiscard]] ShortText<101> hostName(unsigned address) noexcept;
