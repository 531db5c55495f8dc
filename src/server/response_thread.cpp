#include "server/response_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/commands.h"
#include "commands/file_cache.h"
#include "commands/var_string_send.h"
#include "core/helpers.h"
#include "net/net_io.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/filter.h"

namespace {

// A filter needs about 9 KB of stack plus 0.64 KB per call level; 2 MB lets honest
// filters nest some 2,700 levels deep (untouched stack costs no memory), and the
// stack guard ends a filter that goes deeper. A bigger stack would let a runaway
// recursion take far more memory first: the interpreter also keeps some 25 KB of
// heap per level of a PROCEDURE.
constexpr size_t kResponseStackBytes = 2 * 1024 * 1024;
// Idle threads kept for reuse; a thread that would be one more ends instead.
constexpr int kMaxIdleThreads = 64;
// The interpreter keeps a little memory for every run that it gives back only when
// its thread ends, so a pooled thread retires after this many transactions and a
// fresh one takes its place: memory stays flat for a small, amortised start-up cost.
constexpr int kTransactionsPerThread = 500;
constexpr int kIdleRetireSeconds = 5; // an idle thread beyond the few kept then ends
constexpr int kKeepIdleThreads = 2;
constexpr int kMethodMax = 25;
constexpr int kProtocolMax = 11;
constexpr int kCommandSize = 1001;
constexpr const char *kNoInformation = "[No information available]";
constexpr const char *kInternalError = "500 Internal Server Error";
constexpr const char *kNotAnswered = "Sorry, the server could not answer this request.";
constexpr const char *kGopherNotAnswered =
    "3Sorry, the server could not answer this request.\t\terror.host\t1";
constexpr int kFilterNotFound = -3; // runFilter: the filter file cannot be read
constexpr int kFilterHalted = -4;   // runFilter: the filter was halted

// One pooled thread. Records live in `pool` (guarded by `poolMutex`) for as long as
// their thread runs.
struct PoolThread {
  pthread_t thread{};              // the thread
  int index = 0;                   // its number, stored as TRANSDATA::threadId
  std::unique_ptr<TRANSDATA> work; // the transaction handed to it, null while idle
  std::condition_variable wake;
  // Set while the Run thread wakes the thread after handing it work, outside
  // `poolMutex`; the thread does not end (its record goes) while it is set.
  std::atomic<bool> waking{false};
  // The last audit line of its last transaction, which may still be on its way to
  // disk (see `auditPassOn`); the thread does not end before it is written.
  uint64_t owedLine = 0;
};

std::mutex poolMutex; // no other lock is taken under it (core/server_state.h)
// Every pooled thread, and the idle ones, most recently idle last. Neither is ever
// destroyed: the threads are detached and may still wait on their records while the
// program exits.
std::list<PoolThread> &pool = *new std::list<PoolThread>;
std::vector<PoolThread *> &idle = *new std::vector<PoolThread *>;
int nextThreadIndex = 0;

bool isBlankOrTab(char c) noexcept {
  return c == ' ' || c == '\t';
}

const char *skipBlanks(const char *p) noexcept {
  while (isBlankOrTab(*p))
    p++;
  return p;
}

// Decodes the path at `p` (up to a blank, a tab or the end) into `selector`: each
// %xx becomes its byte, except %00, which stays as it is so that the filter sees
// what was asked rather than a path cut short. Returns the position after the path.
const char *decodePath(const char *p, std::string &selector) {
  selector.clear();
  while (*p != '\0' && !isBlankOrTab(*p)) {
    unsigned high = 255;
    unsigned low = 255;
    if (*p == '%') {
      high = hexDigitValue(static_cast<unsigned char>(p[1]));
      if (high < 16)
        low = hexDigitValue(static_cast<unsigned char>(p[2]));
    }
    if (high < 16 && low < 16 && (high | low) != 0) {
      selector.push_back(static_cast<char>(high * 16 + low));
      p += 3;
    } else {
      selector.push_back(*p++);
    }
  }
  return p;
}

// Copies the word at `p` (up to a blank, tab or the end) into `word`, keeping at
// most `max` characters; returns the position after the whole word.
const char *copyWord(const char *p, char *word, int max) noexcept {
  int n = 0;
  while (*p != '\0' && !isBlankOrTab(*p)) {
    if (n < max)
      word[n++] = *p;
    p++;
  }
  word[n] = '\0';
  return p;
}

void noteHalt(TRANSDATA *t) noexcept {
  if (haltPending(t))
    t->halted = 1;
}

// Answers a request whose filter failed with a Rexx error, when nothing was sent
// yet: an HTTP client gets "500 Internal Server Error" with the "Server response"
// page, a Gopher client an error item; neither learns the error's details.
void answerFilterError(TRANSDATA *t) noexcept {
  if (t->completed || t->responseStarted || t->bytesSent > 0 || t->sendFailed || t->sendActive)
    return;
  if (state.httpMode) {
    // What the filter prepared belonged to the answer it did not finish.
    t->addedLines.clear();
    t->statusLine.clear();
    t->noAutoHeader = 0;
    t->lastModified = 0;
    t->statusText = kInternalError;
    (void)sendServerResponse(t, kNotAnswered);
  } else {
    t->textMode = 1;
    (void)sendLine(t, kGopherNotAnswered);
  }
  (void)completeResponse(t, "error response", nullptr, nullptr);
}

// Runs the filter for the request. Fills `command` with the command to execute
// last, or leaves it empty when the transaction is to end at once. `line` is the
// request line; on a Gopher server it is cut at its TAB, and so is the selector.
void runRequestFilter(TRANSDATA *t, char *line, char *command) noexcept {
  command[0] = '\0';
  char argument1[128];
  snprintf(argument1, sizeof argument1, "%s %s %d %s %s", t->serverAddrText, settings.serverPort,
           t->transaction, t->clientAddrText, t->clientPort);
  const char *argument3 = t->selector.c_str();
  if (!state.httpMode) {
    argument3 = splitGopherSearch(line);
    t->selector.resize(strlen(line));
  }
  const char *arguments[3] = {argument1, line, argument3};
  std::string result;
  int before = elapsedMs(t);
  const char *filterName = t->filterPath ? t->filterPath->c_str() : "";
  int rc = runFilter(filterName, arguments, 3, result);
  if (state.diag2)
    diagPrint("Etime for KesRexx: %dms\n", elapsedMs(t) - before);
  if (haltPending(t)) {
    t->halted = 1;
    return;
  }
  if (rc == kFilterNotFound) {
    reportFailure("Unable to open the Rexx filter file \"%s\"\n", filterName);
    return;
  }
  if (rc < 0 && rc != kFilterHalted) {
    // A fault in the filter fails this request only: a client must not be able to
    // stop the server by reaching a bug in a filter.
    reportError(t, "Rexx error %i running \"%s\" with arg(1) '%s'", -rc, filterName, argument1);
    answerFilterError(t);
    return;
  }
  if (rc < 0)
    result.clear();
  if (isBlank(result.c_str())) {
    if (t->completed || t->bytesSent > 0 || t->sendFailed)
      return;
    snprintf(command, kCommandSize, "String %s", kNoInformation);
    return;
  }
  snprintf(command, kCommandSize, "%s", result.c_str());
}

// Waits (holding `lock` on poolMutex) until work is handed to `self`: true. False
// when the thread has stood idle for kIdleRetireSeconds while more than
// kKeepIdleThreads others were idle too; it has then left the idle list. An idle
// server so keeps few threads, and the memory of the others goes back.
bool waitForWork(PoolThread *self, std::unique_lock<std::mutex> &lock) noexcept {
  while (self->work == nullptr) {
    const bool woken = self->wake.wait_for(lock, std::chrono::seconds(kIdleRetireSeconds),
                                           [self] { return self->work != nullptr; });
    if (woken || static_cast<int>(idle.size()) <= kKeepIdleThreads)
      continue;
    auto place = std::find(idle.begin(), idle.end(), self);
    if (place == idle.end())
      continue; // not idle (a brand-new thread): it waits for its first work
    idle.erase(place);
    return false;
  }
  return true;
}

void *poolThreadMain(void *argument) noexcept {
  auto *self = static_cast<PoolThread *>(argument);
  if (prepareFilterThread() != 0 && state.diag)
    diagPrint("Response thread %d runs without the stack guard\n", self->index);
  std::unique_lock<std::mutex> lock(poolMutex);
  for (int served = 1;; ++served) {
    if (!waitForWork(self, lock))
      break;
    std::unique_ptr<TRANSDATA> t = std::move(self->work);
    lock.unlock();
    responseThread(std::move(t));
    resetFilterThread();
    // The transaction's C line may not be on disk yet; rather than wait for it here,
    // the thread passes it on to the next write round and waits for work at once.
    const uint64_t owed = auditPassOn();
    lock.lock();
    // A transaction without a C line passes on nothing (0), while the one before it
    // may still owe its line: keep the later of the two.
    self->owedLine = std::max(self->owedLine, owed);
    if (filterThreadAbandoned() || filterThreadRetireWanted() || served >= kTransactionsPerThread ||
        static_cast<int>(idle.size()) >= kMaxIdleThreads)
      break;
    idle.push_back(self);
  }
  // A thread that ends has its last transaction's lines on disk first.
  lock.unlock();
  (void)auditWaitForLine(self->owedLine);
  lock.lock();
  // A wake-up of this thread may still be on its way (see startResponseThread).
  while (self->waking.load(std::memory_order_acquire)) {
    lock.unlock();
    sched_yield();
    lock.lock();
  }
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    if (&*it == self) {
      pool.erase(it);
      break;
    }
  }
  lock.unlock();
  if (filterThreadAbandoned()) {
    // Ending the thread would let the interpreter clean up state it left
    // half-changed; the thread waits for good instead (it holds no lock).
    if (state.diag)
      diagPrint("Response thread retired for good after a stack overflow\n");
    for (;;)
      pause();
  }
  releaseFilterThread();
  // What the interpreter frees as this thread ends goes back to the system at the
  // watchdog's next tick.
  requestMemoryTrim();
  return nullptr;
}

} // namespace

void parseHttpRequestLine(TRANSDATA *t, const char *line) noexcept {
  const char *p = skipBlanks(line);
  p = copyWord(p, t->method, kMethodMax);
  t->isGet = strcmp(t->method, "GET") == 0 ? 1 : 0;
  t->isHead = strcmp(t->method, "HEAD") == 0 ? 1 : 0;
  if (t->isHead)
    t->noBody = 1;

  p = skipBlanks(p);
  if (*p == '/')
    p++;
  p = decodePath(p, t->selector);

  p = skipBlanks(p);
  if (*p != '\0') {
    copyWord(p, t->protocol, kProtocolMax);
    t->fullRequest = 1;
  } else {
    snprintf(t->protocol, sizeof t->protocol, "%s", "HTTP/0.9");
    t->fullRequest = 0;
  }
}

const char *splitGopherSearch(char *line) noexcept {
  char *tab = strchr(line, '\t');
  if (tab == nullptr)
    return "";
  *tab = '\0';
  return tab + 1;
}

void responseThread(std::unique_ptr<TRANSDATA> owned) noexcept {
  TRANSDATA *t = owned.get();
  char line[kRequestLineMax + 1];
  char command[kCommandSize];
  if (netOpen(t) != 0) {
    endTransaction(std::move(owned));
    return;
  }
  watchTransaction(t, 1);
  int length = netReadLine(t, line, kRequestLineMax);
  if (length < 0) {
    endTransaction(std::move(owned));
    return;
  }
  line[length] = '\0';
  t->requestBytes = static_cast<unsigned>(strlen(line)) + 2;
  if (state.auditSelect)
    (void)auditWrite("S %d %s", t->transaction, line);

  if (state.httpMode) {
    parseHttpRequestLine(t, line);
  } else {
    // The whole line is the cache's key; the filter sees it cut at its TAB.
    t->selector = line;
    snprintf(t->method, sizeof t->method, "%s", "GET");
    snprintf(t->protocol, sizeof t->protocol, "%s", "GOPHER");
  }

  command[0] = '\0';
  if (state.fastFile && (t->isGet || t->isHead || !state.httpMode)) {
    if (fileCacheLookup(t, command) && state.fastFilter) {
      [[maybe_unused]] int rc = dispatchCommand(t, command);
      command[0] = '\0';
    }
  }
  if (command[0] == '\0') {
    runRequestFilter(t, line, command);
    if (command[0] == '\0') {
      endTransaction(std::move(owned));
      return;
    }
  }
  [[maybe_unused]] int rc = dispatchCommand(t, command);
  noteHalt(t);
  if (state.diag2)
    diagPrint("Etime final: %dms\n", elapsedMs(t));
  endTransaction(std::move(owned));
}

int startResponseThread(std::unique_ptr<TRANSDATA> &t) noexcept {
  std::unique_lock<std::mutex> lock(poolMutex);
  // The most recently idle thread, whose memory and the interpreter's are the most
  // likely still in the processor's caches. Its last C line may still wait for the
  // next write round: lines go out in the order they were queued, whichever thread
  // queued them.
  if (!idle.empty()) {
    PoolThread *worker = idle.back();
    idle.pop_back();
    t->responseThread = worker->thread;
    t->threadId = worker->index;
    worker->work = std::move(t);
    // Woken after the lock is let go, so that the thread does not wake only to wait
    // for the lock; `waking` keeps its record alive until then.
    worker->waking.store(true, std::memory_order_relaxed);
    lock.unlock();
    worker->wake.notify_one();
    worker->waking.store(false, std::memory_order_release);
    return 0;
  }
  PoolThread &worker = pool.emplace_back();
  worker.index = ++nextThreadIndex;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kResponseStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&worker.thread, &attributes, poolThreadMain, &worker);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    pool.pop_back();
    return -1;
  }
  // The new thread waits for `poolMutex`, which is held here, before it reads `work`.
  t->responseThread = worker.thread;
  t->threadId = worker.index;
  worker.work = std::move(t);
  return 0;
}

int idleResponseThreads() noexcept {
  std::lock_guard<std::mutex> lock(poolMutex);
  return static_cast<int>(idle.size());
}
