#include "audit/audit_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audit/diag.h"
#include "audit/statistics.h"
#include "core/front_end.h"
#include "core/helpers.h"

namespace {

constexpr int kRecordTextMax = kAuditLineMax - 7; // text after "HHMMSS "
constexpr int kErrorMessageMax = 1355;            // longest message of an E line
constexpr int kFailureMessageMax = 355;           // longest failure text

const AuditSystemCalls kSystemCalls = {
    [](const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::write,
    ::read,
    ::close,
    ::flock,
    ::ftruncate,
    ::lseek,
    ::unlink,
    ::time,
};

AuditSystemCalls systemCalls = kSystemCalls;

// A thread that waits in auditSettle for another's write looks again after this long
// even when it was not woken.
constexpr int kSettleRecheckMs = 50;
// A write buffer bigger than this after a burst is given back rather than kept.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// The monotonic clock in microseconds.
int64_t monotonicMicroseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The audit writer's own state, one instance for the whole run.
struct AuditLog {
  std::atomic<bool> isOpen{false};     // the audit file is open
  std::atomic<bool> hasPending{false}; // the queue holds lines not yet written
  std::string pending;                 // complete lines waiting to be written, oldest first
  // Lines queued since the start: moved under queueMutex, read without it as well.
  std::atomic<uint64_t> queuedLines{0};
  std::mutex queueMutex; // guards pending, the moves of queuedLines and settings.lastAuditDate
  std::recursive_mutex auditLock;     // guards the open state and every write
  std::string block;                  // the lines being written (auditLock)
  std::atomic<uint64_t> doneLines{0}; // queued lines written or discarded (auditLock)
  // The last failed write carried the lines after failedAfter up to failedUpTo; both
  // are set (under auditLock) before doneLines moves past them.
  std::atomic<uint64_t> failedAfter{0};
  std::atomic<uint64_t> failedUpTo{0};
  std::atomic<int> settling{0}; // threads waiting in auditWaitForLine
  // Moves on each time a thread lets `auditLock` go after a write or a look at the
  // queue, and when a settle round ends; the threads in auditSettle wait on it (a
  // futex word).
  std::atomic<uint32_t> lockEpoch{0};
  std::atomic<int64_t> lastWriteEnd{0}; // when the last write ended (monotonic microseconds)
  // A thread has taken on writing for all the threads whose lines were left for later
  // (`auditSettle`, `auditPassOn`) this round.
  std::atomic<bool> settleWriter{false};
  // The last line left for later that a thread has passed on or waits for; a round is
  // written while doneLines is short of it.
  std::atomic<uint64_t> owedLine{0};
  char fileName[16] = ""; // "keaudit.<port>", set when opened (auditLock)
  int file = -1;          // valid while isOpen (auditLock)
};

AuditLog auditLog;

// The failure text of the run; written once and never reused, so the front end may
// read it at any later time.
char failureText[kFailureMessageMax + 1];

// Closes the file. The caller holds `auditLock`.
void closeFile() noexcept {
  if (auditLog.file >= 0)
    systemCalls.close(auditLog.file);
  auditLog.file = -1;
  auditLog.isOpen = false;
}

// Writes one block whole, continuing after a partial write as the system allows.
// Returns 0, or the error code when the system refused the rest; the bytes of a
// block that could not be written whole are cut off again, so that the file never
// holds a partial line. The caller holds `auditLock`.
int writeBlock(const std::string &block) noexcept {
  off_t start = systemCalls.lseek(auditLog.file, 0, SEEK_END);
  size_t done = 0;
  int rc = 0;
  while (done < block.size()) {
    ssize_t written = systemCalls.write(auditLog.file, block.data() + done, block.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      rc = written < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (rc != 0 && done > 0 && start >= 0)
    (void)systemCalls.ftruncate(auditLog.file, start);
  return rc;
}

// Starts a new file when the open one has been deleted (someone removed keaudit.<port>
// while the server ran), so that lines never go into a file nobody can read. Returns
// 0, or the error code of the open. The caller holds `auditLock`.
int reopenIfDeleted() noexcept {
  struct stat info {};
  if (fstat(auditLog.file, &info) != 0 || info.st_nlink > 0)
    return 0;
  int fd = systemCalls.open(auditLog.fileName, O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC,
                            0644);
  if (fd < 0)
    return errno;
  if (systemCalls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    systemCalls.close(fd);
    return error;
  }
  systemCalls.close(auditLog.file);
  auditLog.file = fd;
  return 0;
}

// Writes the queue as one block and empties it: the lines queued up to now go out in
// one write-through write, in the order they were queued. The two buffers swap
// roles, so a busy server reuses their storage. Returns 0 or the error code of the
// failed write, whose lines are then counted as failed. The caller holds
// `auditLock`, not `queueMutex`.
int writeQueue() noexcept {
  uint64_t upTo = 0;
  {
    std::lock_guard<std::mutex> queueGuard(auditLog.queueMutex);
    auditLog.block.swap(auditLog.pending);
    upTo = auditLog.queuedLines.load(std::memory_order_relaxed);
    auditLog.hasPending = false;
  }
  int rc = 0;
  const bool writing = auditLog.isOpen && !auditLog.block.empty();
  if (writing) {
    rc = reopenIfDeleted();
    if (rc == 0)
      rc = writeBlock(auditLog.block);
  }
  if (rc != 0) {
    auditLog.failedAfter = auditLog.doneLines.load();
    auditLog.failedUpTo = upTo;
  }
  // Sequentially consistent, as are the waiters' steps in `auditSettle`: a waiter that
  // does not yet see this count is seen by `wakeSettlers`.
  auditLog.doneLines.store(upTo);
  if (writing)
    auditLog.lastWriteEnd.store(monotonicMicroseconds(), std::memory_order_relaxed);
  if (auditLog.block.capacity() > kKeptBufferBytes)
    std::string().swap(auditLog.block);
  else
    auditLog.block.clear();
  return rc;
}

// Set while this thread writes for the threads in `auditSettle`.
thread_local bool settleWriterHere = false;

// Wakes the threads that wait in `auditSettle`, once `auditLock` has been let go after
// a write or a look at the queue; called by the thread that writes for them, it first
// ends its round, so that a waiter whose line is still queued can take the next. One
// system call wakes them all, and none when no one waits.
void wakeSettlers() noexcept {
  if (settleWriterHere) {
    settleWriterHere = false;
    auditLog.settleWriter.store(false);
  }
  auditLog.lockEpoch.fetch_add(1);
  if (auditLog.settling.load() > 0)
    (void)syscall(SYS_futex, &auditLog.lockEpoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// How long until kAuditWriteGapMicroseconds have passed since the last write ended; 0
// or less once they have.
int64_t gapRemaining() noexcept {
  return auditLog.lastWriteEnd.load(std::memory_order_relaxed) + kAuditWriteGapMicroseconds -
         monotonicMicroseconds();
}

// Waits until `lockEpoch` is no longer `seen`, or kSettleRecheckMs have passed.
void waitForLockEpoch(uint32_t seen) noexcept {
  timespec limit{0, kSettleRecheckMs * 1000000L};
  (void)syscall(SYS_futex, &auditLog.lockEpoch, FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

// Whether line number `line`, counted in doneLines, went out in a write that failed.
bool lineFailed(uint64_t line) noexcept {
  return line > auditLog.failedAfter && line <= auditLog.failedUpTo;
}

// The lines queued so far.
uint64_t queuedSoFar() noexcept {
  return auditLog.queuedLines.load(std::memory_order_acquire);
}

// Set for the time of an `auditWriteLater` call.
thread_local bool deferWaits = false;
// The last line this thread queued to be written and has not seen written yet.
thread_local uint64_t unsettledLine = 0;

// Adds one line (with its CR LF) to the queue. The caller holds `queueMutex`. May
// throw std::bad_alloc.
void pushLine(std::string_view entry) {
  auditLog.pending.append(entry);
  auditLog.queuedLines.fetch_add(1, std::memory_order_relaxed);
  auditLog.hasPending = true;
}

// The date a record was stamped with, and the date line that goes before it when
// that date is not the last one dated.
struct RecordDate {
  char date[9];      // "YYYYMMDD"
  char lineHead[64]; // the date line before its suffix: "HHMMSS D n YYYYMMDD[ GMT]"
};

// The suffix of a date line, chosen by what `lastAuditDate` held before it. The
// caller holds `queueMutex`.
const char *dateSuffix(char *buffer, size_t size) noexcept {
  switch (settings.lastAuditDate[0]) {
  case '\0':
    snprintf(buffer, size, " ----- %s %s -----", kProgramName, kProgramVersion);
    return buffer;
  case '?':
    return " New audit";
  case '-':
    return " Local time";
  case '+':
    return "";
  default:
    return " New day";
  }
}

// Queues the date line for `date` when it is not the date last dated, which it then
// becomes; a copy of the line goes to `traced`. Deciding and queueing in one step
// under `queueMutex` keeps every line of a new date behind its date line, whichever
// thread writes first. The caller holds `queueMutex`. May throw std::bad_alloc.
void pushDateLine(const RecordDate &date, std::string &traced) {
  if (strncasecmp(date.date, settings.lastAuditDate, 8) == 0)
    return;
  char banner[64];
  std::string line = date.lineHead;
  line += dateSuffix(banner, sizeof banner);
  traced = line;
  line += "\r\n";
  pushLine(line);
  memcpy(settings.lastAuditDate, date.date, sizeof settings.lastAuditDate);
}

// Queues one line, after its date line when `date` calls for one, while the file is
// open. While it is closed, perhaps only for the moment the archive move needs to
// reopen it, the line waits for `auditLock` and is kept if the file is open again.
// Returns the line's number in the queue, or 0 when it was dropped. May throw
// std::bad_alloc.
uint64_t queueLine(std::string_view entry, const RecordDate *date, std::string &tracedDate) {
  {
    std::lock_guard<std::mutex> queueGuard(auditLog.queueMutex);
    if (auditLog.isOpen) {
      if (date != nullptr)
        pushDateLine(*date, tracedDate);
      pushLine(entry);
      return auditLog.queuedLines.load(std::memory_order_relaxed);
    }
  }
  std::lock_guard<std::recursive_mutex> guard(auditLog.auditLock);
  std::lock_guard<std::mutex> queueGuard(auditLog.queueMutex);
  if (!auditLog.isOpen)
    return 0;
  if (date != nullptr)
    pushDateLine(*date, tracedDate);
  pushLine(entry);
  return auditLog.queuedLines.load(std::memory_order_relaxed);
}

// How a caller of `commitLines` waits for its line.
enum class Commit {
  now,   // write the queue unless the line is written; wait behind a write under way
  later, // write the queue only when no write is under way and the gap after the
         // last write has run out; else leave the line
};

// The group commit. Writes the queue unless line number `line` has been written
// already: while one thread writes, the threads whose lines wait queue behind
// `auditLock`, the next of them writes every line queued meanwhile in one write, and
// the rest find their lines written when they get the lock. With `closeAfter` the
// queue is written and the file closed whatever `line` is. `Commit::later` leaves the
// line to a later write when a write is under way or ended less than
// kAuditWriteGapMicroseconds ago: the caller notes it, and waits for it in
// `auditSettle` or passes it on (`auditPassOn`). Returns 0, 1 when the line was left
// for later, or -1
// when the line's write failed or `failedHere` (the caller has a failure of its own
// to report); a failure of the write made here has been reported.
int commitLines(uint64_t line, Commit how, bool closeAfter, bool failedHere) noexcept {
  int writeError = 0;
  char name[sizeof auditLog.fileName] = "";
  {
    std::unique_lock<std::recursive_mutex> guard(auditLog.auditLock, std::defer_lock);
    if (how == Commit::later && !closeAfter && !failedHere) {
      if (gapRemaining() > 0 || !guard.try_lock()) {
        unsettledLine = std::max(unsettledLine, line);
        return 1;
      }
    } else {
      guard.lock();
    }
    if (!closeAfter && !failedHere && auditLog.doneLines >= line) {
      guard.unlock();
      wakeSettlers();
      return lineFailed(line) ? -1 : 0;
    }
    writeError = writeQueue();
    if (closeAfter || failedHere || writeError != 0) {
      closeFile();
      memcpy(name, auditLog.fileName, sizeof name);
    }
  }
  wakeSettlers();
  if (failedHere)
    reportFailure("Unable to allocate memory for auditing to '%s'", name);
  else if (writeError != 0)
    reportFailure("Unable to write audit file '%s' [rc=%d]", name, writeError);
  return failedHere || writeError != 0 ? -1 : 0;
}

// The step behind `auditEnqueue`, with the date of a record (or null). `line` has
// room for the CR LF after its end.
int enqueue(char *line, const RecordDate *date, bool writeNow, bool closeAfter) noexcept {
  bool allocationFailed = false;
  uint64_t mine = 0;
  size_t length = strlen(line);
  if (length > 0) {
    std::string tracedDate;
    try {
      memcpy(line + length, "\r\n", 3);
      mine = queueLine(std::string_view(line, length + 2), date, tracedDate);
    } catch (const std::bad_alloc &) {
      allocationFailed = true;
    }
    line[length] = '\0';
    if (state.trace) {
      if (!tracedDate.empty())
        diagPrint("=> %s\n", tracedDate.c_str() + 7);
      diagPrint("=> %s\n", length > 7 ? line + 7 : "");
    }
  }
  if (!writeNow && !closeAfter && !allocationFailed)
    return 0;
  if (length == 0)
    mine = queuedSoFar();
  int rc = commitLines(mine, deferWaits && length > 0 ? Commit::later : Commit::now, closeAfter,
                       allocationFailed);
  return rc < 0 ? -1 : 0;
}

// Replaces line feed, carriage return and the end-of-file mark so that one event is
// always one line.
void replaceLineBreaks(char *text, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n')
      text[i] = ']';
    else if (text[i] == '\r')
      text[i] = '[';
    else if (text[i] == 26)
      text[i] = '#';
  }
}

int auditWriteV(const char *format, va_list arguments) noexcept {
  if (!auditLog.isOpen)
    return 0;
  time_t now = systemCalls.time(nullptr);
  bool gmt = settings.auditGmt && state.gmtSet;
  tm broken{};
  if (gmt)
    gmtime_r(&now, &broken);
  else
    localtime_r(&now, &broken);

  // The stamp "HHMMSS D <transactions> YYYYMMDD", formatted by hand: it is made
  // for every line.
  RecordDate date{};
  char *stamp = date.lineHead;
  char *p = putDigits(stamp, broken.tm_hour, 2);
  p = putDigits(p, broken.tm_min, 2);
  p = putDigits(p, broken.tm_sec, 2);
  memcpy(p, " D ", 3);
  p += 3;
  p = std::to_chars(p, p + 12, state.counters.transactions.load()).ptr;
  *p++ = ' ';
  char *day = p;
  p = putDigits(p, broken.tm_year + 1900, 4);
  p = putDigits(p, broken.tm_mon + 1, 2);
  p = putDigits(p, broken.tm_mday, 2);
  memcpy(date.date, day, 8);
  memcpy(p, gmt ? " GMT" : "", gmt ? 5 : 1);

  char line[kAuditLineMax + 3]; // room for the CR LF that `enqueue` adds
  memcpy(line, date.lineHead, 7);
  int formatted = vsnprintf(line + 7, kRecordTextMax + 1, format, arguments);
  if (formatted < 0)
    return 0;
  size_t length = 7 + static_cast<size_t>(formatted < kRecordTextMax ? formatted : kRecordTextMax);
  if (length > 7 && line[length - 1] == '\n')
    --length;
  line[length] = '\0';
  replaceLineBreaks(line + 7, length - 7);

  char letter = line[7];
  bool queueOnly = letter == 'A' || letter == 'I' || letter == 'S';
  return enqueue(line, &date, !queueOnly, false);
}

// Counts line number `line` as owed to the next round, unless it is written already.
void oweLine(uint64_t line) noexcept {
  uint64_t owed = auditLog.owedLine.load();
  while (owed < line && !auditLog.owedLine.compare_exchange_weak(owed, line)) {
  }
}

// Writes one round for the lines owed, unless another thread writes the round: this
// thread then sleeps out what is left of the gap after the last write and writes the
// queue, which holds every line owed so far. Returns 1 when another thread had the
// round, else 0 or -1 as `commitLines`.
int writeRound() noexcept {
  bool taken = false;
  if (!auditLog.settleWriter.compare_exchange_strong(taken, true))
    return 1;
  settleWriterHere = true; // `wakeSettlers` ends the round
  const int64_t remaining = gapRemaining();
  if (remaining > 0) {
    timespec pause{remaining / 1000000, (remaining % 1000000) * 1000};
    nanosleep(&pause, nullptr);
  }
  return commitLines(auditLog.owedLine.load(), Commit::now, false, false);
}

// Writes rounds while lines are owed and no other thread has the round. A round's
// writer lets the role go before it looks again at what is owed, so a line owed while
// its round was under way is seen by it, whichever way it came to write.
void writeOwedRounds() noexcept {
  while (auditLog.doneLines.load() < auditLog.owedLine.load() && writeRound() != 1) {
  }
}

} // namespace

int auditWrite(const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int rc = auditWriteV(format, arguments);
  va_end(arguments);
  return rc;
}

int auditEnqueue(const char *line, bool writeNow, bool closeAfter) noexcept {
  char copy[kAuditLineMax + 3];
  snprintf(copy, kAuditLineMax + 1, "%s", line);
  return enqueue(copy, nullptr, writeNow, closeAfter);
}

int auditWriteLater(const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  deferWaits = true;
  int rc = auditWriteV(format, arguments);
  deferWaits = false;
  va_end(arguments);
  return rc;
}

uint64_t auditPassOn() noexcept {
  const uint64_t line = unsettledLine;
  unsettledLine = 0;
  if (line == 0 || auditLog.doneLines.load() >= line)
    return 0;
  oweLine(line);
  writeOwedRounds();
  return line;
}

bool auditLineDone(uint64_t line) noexcept {
  return auditLog.doneLines.load(std::memory_order_acquire) >= line;
}

int auditSettle() noexcept {
  uint64_t line = unsettledLine;
  if (line == 0)
    return 0;
  unsettledLine = 0;
  return auditWaitForLine(line);
}

int auditWaitForLine(uint64_t line) noexcept {
  if (line == 0)
    return 0;
  if (auditLog.doneLines.load(std::memory_order_acquire) >= line)
    return lineFailed(line) ? -1 : 0;
  // One thread at a time writes the round for all (`writeRound`); the others sleep
  // until a write or the end of that round, so each of them is woken about once, by
  // the write that took its line. One whose line came too late for it takes the
  // next round.
  oweLine(line);
  ++auditLog.settling;
  for (;;) {
    uint32_t seen = auditLog.lockEpoch.load();
    if (auditLog.doneLines.load() >= line)
      break;
    if (writeRound() == 1)
      waitForLockEpoch(seen);
  }
  --auditLog.settling;
  writeOwedRounds(); // for lines passed on meanwhile, whose threads do not wait
  return lineFailed(line) ? -1 : 0;
}

bool auditUnsettled() noexcept {
  return unsettledLine > auditLog.doneLines.load(std::memory_order_acquire);
}

bool auditFallingBehind() noexcept {
  return auditLog.queuedLines.load(std::memory_order_relaxed) >
         auditLog.doneLines.load(std::memory_order_relaxed) + kAuditBacklogLines;
}

int auditOpen() noexcept {
  int openError = 0;
  bool inUse = false;
  char name[sizeof auditLog.fileName];
  {
    std::lock_guard<std::recursive_mutex> guard(auditLog.auditLock);
    if (auditLog.isOpen)
      return 0;
    snprintf(auditLog.fileName, sizeof auditLog.fileName, "keaudit.%d", state.port);
    memcpy(name, auditLog.fileName, sizeof name);
    int fd = systemCalls.open(auditLog.fileName,
                              O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      openError = errno;
    } else if (systemCalls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
      openError = errno;
      inUse = openError == EWOULDBLOCK;
      systemCalls.close(fd);
    } else {
      auditLog.file = fd;
      auditLog.isOpen = true;
      return 0;
    }
  }
  if (inUse)
    reportFailure("Audit file '%s' is already in use", name);
  else
    reportFailure("Unable to open audit file '%s' [rc=%d]", name, openError);
  return 1;
}

int auditFlush() noexcept {
  if (!auditLog.hasPending)
    return 0;
  return auditEnqueue("", true, false);
}

int auditClose() noexcept {
  if (!auditLog.isOpen)
    return 0;
  return auditEnqueue("", true, true);
}

bool auditIsOpen() noexcept {
  return auditLog.isOpen;
}

std::recursive_mutex &auditLock() noexcept {
  return auditLog.auditLock;
}

const char *auditFileName() noexcept {
  return auditLog.fileName;
}

void setAuditSwitch(SharedFlag &field, int value) noexcept {
  bool oldActive = false;
  bool newActive = false;
  bool oldGmt = false;
  bool newGmt = false;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    oldActive = settings.auditActive != 0;
    oldGmt = settings.auditGmt != 0;
    field = value != 0 ? 1 : 0;
    settings.auditActive =
        (settings.auditAccept | state.auditSelect | settings.auditComplete | settings.auditInfo |
         settings.auditError | settings.auditLimit | settings.auditFail | settings.auditUser) != 0;
    newActive = settings.auditActive != 0;
    newGmt = settings.auditGmt != 0;
  }
  if (newActive != oldActive) {
    if (newActive)
      (void)auditOpen();
    else
      (void)auditClose();
  }
  if (newGmt != oldGmt)
    markAuditDate(newGmt ? '+' : '-');
}

void markAuditDate(char marker) noexcept {
  std::lock_guard<std::mutex> queueGuard(auditLog.queueMutex);
  settings.lastAuditDate[0] = marker;
  settings.lastAuditDate[1] = '\0';
}

int reportErrorV(int transaction, const char *format, va_list arguments) noexcept {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    ++state.counters.errors;
  }
  if (!settings.auditError)
    return 0;
  char message[kErrorMessageMax + 1];
  int formatted = vsnprintf(message, sizeof message, format, arguments);
  if (formatted < 0) {
    if (state.diag)
      diagPrint("Vsprintf failed, format [%s]\n", format);
    return -1;
  }
  return auditWrite("E %d %s", transaction, message);
}

int reportError(int transaction, const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int rc = reportErrorV(transaction, format, arguments);
  va_end(arguments);
  return rc;
}

void reportFailure(const char *format, ...) noexcept {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    if (state.failed)
      return;
    state.failed = 1;
  }
  va_list arguments;
  va_start(arguments, format);
  int formatted = vsnprintf(failureText, sizeof failureText, format, arguments);
  va_end(arguments);
  if (formatted < 0)
    snprintf(failureText, sizeof failureText, "%s", format);
  size_t length = strlen(failureText);
  if (length > 0 && failureText[length - 1] == '\n')
    failureText[length - 1] = '\0';

  if (settings.auditFail)
    auditWrite("F %d %s", state.counters.transactions.load(), failureText);
  if (settings.auditInfo)
    (void)resetCounter("BYTES", false);
  auditClose();
  {
    std::lock_guard<std::mutex> guard(stateLock);
    state.stopRequested = 1;
    state.exitCode = 8;
  }
  if (frontEndInstalled())
    postMessage(UM_ALERT, reinterpret_cast<intptr_t>(failureText));
  else
    fprintf(stderr, "Sorry, unable to continue.  [%s.]\n", failureText);
}

const char *failureMessage() noexcept {
  return failureText;
}

AuditSystemCalls &auditSystemCalls() noexcept {
  return systemCalls;
}

void resetAuditSystemCalls() noexcept {
  systemCalls = kSystemCalls;
}
