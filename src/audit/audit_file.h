// The audit file keaudit.<port>: the server's permanent record of events, one CR LF
// line per event ("HHMMSS X text"), preceded by a date line whenever the date or the
// time base changes. This module owns the file, its in-memory queue and `auditLock`,
// and the two reporting operations every other module uses: `reportError` (an error
// in responding; the server goes on) and `reportFailure` (the server stops).
//
// Any thread may call every operation here.
//
// DESIGN: lines are formatted in the caller's own buffers and appended to one queue
// under a short queue lock. A, I and S lines, the most frequent, are only queued; any
// other line, the watchdog's periodic `auditFlush`, the archive move or `auditClose`
// then writes the whole queue as one merged write under `auditLock` (recursive): a
// group commit. While one thread writes, the threads whose lines are queued meanwhile
// wait for `auditLock`; the first of them writes every line queued by then, and the
// rest find theirs written. No call returns before its line is on disk, except
// `auditWriteLater`, for the C line that records a response already complete: while
// another thread writes, or wrote less than kAuditWriteGapMicroseconds ago, that line
// is left to the next write, and the transaction frees its client slot without
// waiting for it: its pooled Response thread passes the line on (`auditPassOn`) and
// may serve again before it is written; a thread that ends waits for it first
// (`auditWaitForLine`). Only while the disk has fallen behind (`auditFallingBehind`)
// does a transaction wait for its line (`auditSettle`) before it frees its slot.
// Lines so left are written in rounds: one thread at a time sleeps out the gap and
// writes the queue for all of them, so that no one else needs to wake for it. Under
// load one write-through write so takes the lines of many transactions: such a write
// costs tens of microseconds of CPU time on a virtual disk, far more than the lines
// it carries.
// The file is opened write-through (O_DSYNC) with an exclusive non-blocking flock, so
// one server writes it and any number of readers may read it. The date line that a new
// date calls for is queued under the queue lock together with the line it dates, and
// `lastAuditDate` is guarded by that lock, so no line of a new date goes ahead of its
// date line. Every write or storage failure closes the file and goes through
// `reportFailure`, so the server never runs unaudited; the file never holds a partial
// line. Lock order: `auditLock`, then the queue lock, under which no other lock is
// taken (see the DESIGN paragraph of core/server_state.h); `auditLock` is never taken
// while `stateLock` is held.
#pragma once

#include <cstdarg>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "core/server_state.h"

// The least time between the end of one write and the start of the next that only
// C lines (`auditWriteLater`) call for, so that they go out together.
inline constexpr int kAuditWriteGapMicroseconds = 2000;

// Queued lines not yet on disk beyond which the disk counts as fallen behind
// (`auditFallingBehind`): a transaction then waits for its C line before it frees its
// client slot. At 20,000 requests a second one write here carries about 70 lines.
inline constexpr uint64_t kAuditBacklogLines = 4096;

// Longest audit line before its CR LF (time stamp, blank and 2100 characters of text).
inline constexpr int kAuditLineMax = 2107;

// Formats one record ("E %d %s": the format starts with the record letter) and queues
// it behind its time stamp. 0 when queued or written, or when the file is closed; -1
// when storing or writing failed (the failure has then been reported).
int auditWrite(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Opens keaudit.<port> if it is not open. 0 on success or when already open; 1 when
// the open failed (the failure has been reported).
int auditOpen() noexcept;
// Writes the pending lines, if any. 0, or -1 after a reported write failure. Called
// by the watchdog on every cycle and by the archive move.
int auditFlush() noexcept;
// Writes all pending lines and closes the file, if open. 0, or -1 after a reported
// write failure.
int auditClose() noexcept;
// The step shared by the operations above: queues `line` (without CR LF; may be
// empty), then writes the queue when `writeNow` or `closeAfter`, and closes after.
int auditEnqueue(const char *line, bool writeNow, bool closeAfter) noexcept;

// As `auditWrite`, but when another thread's write is under way or ended less than
// kAuditWriteGapMicroseconds ago the line is left to the next write and the call
// returns at once; `auditSettle` then waits for it. For
// a line after which the caller does nothing that the line must come before.
int auditWriteLater(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Waits until every line this thread left to `auditWriteLater` is on disk (or its
// write failed): returns at once when it is. 0, or -1 when a write of those lines failed
// (the failure has been reported).
int auditSettle() noexcept;
// Waits until line number `line` (from `auditPassOn`; 0 is none) is on disk, or its
// write failed. 0, or -1 when that write failed (the failure has been reported).
int auditWaitForLine(uint64_t line) noexcept;
// For a thread that goes on without waiting for the lines it left to
// `auditWriteLater`: returns the number of the last of them (0 when none is
// unwritten), for `auditLineDone` and `auditWaitForLine`, and makes sure that they go
// out in a write once kAuditWriteGapMicroseconds have passed since the last one. When
// no other thread writes for such lines, this one sleeps out the gap and writes them
// before it returns.
uint64_t auditPassOn() noexcept;
// True once line number `line` (from `auditPassOn`) is on disk, or its write failed.
[[nodiscard]] bool auditLineDone(uint64_t line) noexcept;
// True while lines this thread left to `auditWriteLater` are not on disk yet.
[[nodiscard]] bool auditUnsettled() noexcept;
// True while more than kAuditBacklogLines queued lines are not on disk yet: the disk
// has fallen behind.
[[nodiscard]] bool auditFallingBehind() noexcept;
// True while the audit file is open.
[[nodiscard]] bool auditIsOpen() noexcept;

// Sets an audit switch (one of the eight category switches in `settings` or
// `state.auditSelect`, or `settings.auditGmt`) and keeps `auditActive`, the file's
// open state and `lastAuditDate` consistent. The only way other modules change them.
void setAuditSwitch(SharedFlag &field, int value) noexcept;

// Replaces `lastAuditDate` with a one-character marker, under the queue's lock, so
// that the next line is preceded by a date line that says why: '?' a new audit
// file, '+' GMT times, '-' local times.
void markAuditDate(char marker) noexcept;

// Counts an error in responding to transaction number `transaction` (0: the server
// itself) and writes its E line when `auditError` is on. 0, -1 when formatting
// failed, else `auditWrite`'s result; callers need not look at it. The network layer
// adds a form that takes the transaction record.
int reportError(int transaction, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
int reportErrorV(int transaction, const char *format, va_list arguments) noexcept;

// Reports a failure that stops the server; only the first of a run acts. Writes the F
// line, audits the byte totals, closes the audit file, sets `failed`,
// `stopRequested` and `exitCode` 8 and posts UM_ALERT with the text (which stays
// valid for the whole run). Without a front end the text goes to standard error as
// "Sorry, unable to continue.  [%s.]".
void reportFailure(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The failure text of the run (empty until `reportFailure` acted).
[[nodiscard]] const char *failureMessage() noexcept;

// The recursive lock that guards the audit file and its queue. The archive move holds
// it from closing the file to reopening it.
std::recursive_mutex &auditLock() noexcept;

// The name of the audit file ("keaudit.<port>"), empty before the first open.
[[nodiscard]] const char *auditFileName() noexcept;

// The system calls the audit file and the archive move reach, replaceable so that
// tests can inject failures (ENOSPC, short writes, a refused open).
struct AuditSystemCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void *data, size_t size);
  ssize_t (*read)(int fd, void *data, size_t size);
  int (*close)(int fd);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*unlink)(const char *path);
  time_t (*time)(time_t *result);
};

// The table in use; tests replace entries and restore them with
// `resetAuditSystemCalls`.
AuditSystemCalls &auditSystemCalls() noexcept;
void resetAuditSystemCalls() noexcept;
