#include "server/response_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/commands.h"
#include "commands/file_cache.h"
#include "core/helpers.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/filter.h"

namespace {

constexpr size_t kResponseStackBytes = 1024 * 1024; // the Rexx interpreter's needs
constexpr int kMaxIdleThreads = 64;                 // idle threads kept for reuse
constexpr int kMethodMax = 25;
constexpr int kProtocolMax = 11;
constexpr int kCommandSize = 1001;
constexpr const char *kNoInformation = "[No information available]";

// One pooled thread. Records live in `pool` (guarded by `poolMutex`) for as long as
// their thread runs.
struct PoolThread {
  pthread_t thread{};        // the thread
  int index = 0;             // its number, stored as TRANSDATA::threadId
  TRANSDATA *work = nullptr; // the transaction handed to it, null while idle
  std::condition_variable wake;
};

std::mutex poolMutex;           // no other lock is taken under it (core/server_state.h)
std::list<PoolThread> pool;     // every pooled thread
std::vector<PoolThread *> idle; // threads waiting for work, most recent last
int nextThreadIndex = 0;

bool isBlankOrTab(char c) noexcept {
  return c == ' ' || c == '\t';
}

const char *skipBlanks(const char *p) noexcept {
  while (isBlankOrTab(*p))
    p++;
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

bool haltIsRequested(TRANSDATA *t) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return t->haltRequested != 0;
}

void noteHalt(TRANSDATA *t) noexcept {
  if (haltIsRequested(t))
    t->halted = 1;
}

// Runs the filter for the request (steps of the filter run). Fills `command` with
// the command to execute last, or leaves it empty when the transaction is to end at
// once. `line` is the request line, which a Gopher search may shorten.
void runRequestFilter(TRANSDATA *t, char *line, const char *path, char *command) noexcept {
  command[0] = '\0';
  char argument1[128];
  snprintf(argument1, sizeof argument1, "%s %s %d %s %s", t->serverAddrText, settings.serverPort,
           t->transaction, t->clientAddrText, t->clientPort);
  const char *argument3 = state.httpMode ? path : splitGopherSearch(line);
  const char *arguments[3] = {argument1, line, argument3};
  std::string result;
  int before = elapsedMs(t);
  int rc = runFilter(t->filterName, arguments, 3, result);
  if (state.diag2)
    diagPrint("Etime for KesRexx: %dms\n", elapsedMs(t) - before);
  if (haltIsRequested(t)) {
    t->halted = 1;
    return;
  }
  if (rc < 0 && rc != -4) {
    if (rc == -3)
      reportFailure("Unable to open the Rexx filter file \"%s\"\n", t->filterName);
    else
      reportFailure("Rexx error %i running \"%s\" with arg(1) '%s'", -rc, t->filterName, argument1);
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

void *poolThreadMain(void *argument) noexcept {
  auto *self = static_cast<PoolThread *>(argument);
  std::unique_lock<std::mutex> lock(poolMutex);
  for (;;) {
    self->wake.wait(lock, [self] { return self->work != nullptr; });
    TRANSDATA *t = self->work;
    lock.unlock();
    responseThread(t);
    resetFilterThread();
    lock.lock();
    self->work = nullptr;
    if (static_cast<int>(idle.size()) >= kMaxIdleThreads)
      break;
    idle.push_back(self);
  }
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    if (&*it == self) {
      pool.erase(it);
      break;
    }
  }
  return nullptr;
}

} // namespace

void parseHttpRequestLine(TRANSDATA *t, const char *line, char *path) noexcept {
  const char *p = skipBlanks(line);
  p = copyWord(p, t->method, kMethodMax);
  t->isGet = strcmp(t->method, "GET") == 0 ? 1 : 0;
  t->isHead = strcmp(t->method, "HEAD") == 0 ? 1 : 0;
  if (t->isHead)
    t->noBody = 1;

  p = skipBlanks(p);
  if (*p == '/')
    p++;
  int n = 0;
  while (*p != '\0' && !isBlankOrTab(*p) && n < kPathBufferSize - 1) {
    unsigned high = 255;
    unsigned low = 255;
    if (*p == '%') {
      high = hexDigitValue(static_cast<unsigned char>(p[1]));
      if (high < 16)
        low = hexDigitValue(static_cast<unsigned char>(p[2]));
    }
    if (high < 16 && low < 16) {
      path[n++] = static_cast<char>(high * 16 + low);
      p += 3;
    } else {
      path[n++] = *p++;
    }
  }
  path[n] = '\0';
  while (*p != '\0' && !isBlankOrTab(*p))
    p++;
  t->selector = path;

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

void responseThread(TRANSDATA *t) noexcept {
  char line[kRequestLineMax + 1];
  char path[kPathBufferSize];
  char command[kCommandSize];
  if (netOpen(t) != 0) {
    endTransaction(t);
    return;
  }
  watchTransaction(t, 1);
  int length = netReadLine(t, line, kRequestLineMax);
  if (length < 0) {
    endTransaction(t);
    return;
  }
  line[length] = '\0';
  t->requestBytes = static_cast<unsigned>(strlen(line)) + 2;
  if (state.auditSelect)
    (void)auditWrite("S %d %s", t->transaction, line);

  if (state.httpMode) {
    parseHttpRequestLine(t, line, path);
  } else {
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
    runRequestFilter(t, line, path, command);
    if (command[0] == '\0') {
      endTransaction(t);
      return;
    }
  }
  [[maybe_unused]] int rc = dispatchCommand(t, command);
  noteHalt(t);
  if (state.diag2)
    diagPrint("Etime final: %dms\n", elapsedMs(t));
  endTransaction(t);
}

int startResponseThread(TRANSDATA *t) noexcept {
  std::lock_guard<std::mutex> lock(poolMutex);
  if (!idle.empty()) {
    PoolThread *worker = idle.back();
    idle.pop_back();
    t->responseThread = worker->thread;
    t->threadId = worker->index;
    worker->work = t;
    worker->wake.notify_one();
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
  worker.work = t;
  return 0;
}

int idleResponseThreads() noexcept {
  std::lock_guard<std::mutex> lock(poolMutex);
  return static_cast<int>(idle.size());
}
