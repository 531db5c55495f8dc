// The diagnostic channel: `diagPrint` builds each thread's diagnostic line and sends
// every completed line to a separate viewer (kestrum-diag) as one datagram on a Unix
// socket. The viewer creates the socket; the server only sends to it, never blocks on
// it, and does nothing at all while no viewer exists.
//
// Any thread may call `diagPrint`. Each thread builds only its own line, so lines need
// no lock; the viewer sees the lines of different threads in the order they were sent.
#pragma once

#include <cstddef>
#include <cstdint>

// Characters in one diagnostic line; a line is sent when its column reaches this.
inline constexpr int kDiagLineWidth = 101;
// Longest text one `diagPrint` call formats; a longer result is cut.
inline constexpr int kDiagFormatMax = 1200;
// Threads that may hold a diagnostic line at the same time.
inline constexpr int kDiagThreads = 55;

// The fixed head of each datagram (host byte order), followed by the line's text and
// its terminating NUL.
struct DiagDatagramHead {
  uint32_t time;  // when the line was sent, seconds since 1970
  int32_t length; // bytes of text including the NUL; negated when the line held a bell
};

// Formats like printf and adds the text to the calling thread's line, sending each
// completed line. A viewer exists when the socket path is itself a socket of this
// user (checked with lstat: a symbolic link there is refused, never followed).
// Returns the number of characters formatted (at most 1200); 0 when no viewer exists
// or the thread has no line; -1 when no line can be had; the formatting error minus
// 1000; -4 when sending a line failed (the line is kept for the next line end).
// Callers may ignore the result.
int diagPrint(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The socket path shared by the server and the viewer: $KESTRUM_DIAG_SOCKET, else
// $XDG_RUNTIME_DIR/kestrum-diag, else /tmp/kestrum-diag-<uid>. Returns 0, or -1 when
// the path does not fit `size` or a Unix socket address.
[[nodiscard]] int diagSocketPath(char *buffer, size_t size) noexcept;
