#include "rexx/filter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audit/diag.h"
#include "core/server_state.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/external_functions.h"

namespace {

// The handlers the commands library installs (see setCommandHandler).
std::atomic<CommandHandler> commandHandler{nullptr};
std::atomic<ExtractItemHandler> extractHandler{nullptr};

constexpr size_t kTextMax = 1000; // command, SAY line and result length

// The filter cache. Element 0 is the source text (malloc'ed), element 1 the
// tokenised image (the interpreter's memory). Written by checkFilter and
// releaseFilter, which run while no filter runs; element 1 is filled once under
// imageMutex by the first run after a load.
RXSTRING filterInstore[2] = {};
timespec filterStamp = {};       // last-write time of the cached file
char filterCachedPath[PATH_MAX]; // the file whose source is cached
std::mutex imageMutex;           // lock order: core/server_state.h

// The user data given with each registration: all zero, never read.
unsigned char rexxUserArea[8] = {};

char exitName[] = "KESSIO";
char environmentName[] = "KESTRUM";
RXSYSEXIT exitList[] = {{exitName, RXSIO}, {nullptr, RXENDLST}};

// Per-thread state. The two sig_atomic_t flags are read by the halt signal handler.
thread_local bool registered = false;            // this thread made its registrations
thread_local volatile sig_atomic_t filterActive; // a filter runs on this thread

// The program a pooled thread runs between transactions: it swallows a halt that
// arrived after the last filter ended and empties the external data queue.
const char kCleanupSource[] = "signal on halt\n"
                              "do queued(); parse pull; end\n"
                              "return\n"
                              "halt: return\n";
RXSTRING cleanupImage = {};
std::once_flag cleanupOnce;

void onHaltSignal(int) {
  int savedErrno = errno;
  if (filterActive) {
    const TRANSDATA *t = currentTransaction();
    if (t != nullptr && t->haltRequested) {
      RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
    }
  }
  errno = savedErrno;
}

// Tokenises `instore` (source in element 0) without running it; on success the
// image is left in element 1. Returns the interpreter's code.
long tokenise(const char *name, RXSTRING *instore) noexcept {
  char option[] = "//T";
  RXSTRING argument = {3, option};
  RXSTRING result = {0, nullptr};
  short rc = 0;
  long r =
      RexxStart(1, &argument, name, instore, environmentName, RXCOMMAND, nullptr, &rc, &result);
  if (result.strptr != nullptr) {
    RexxFreeMemory(result.strptr);
  }
  return r;
}

// Fills `instore` with the cached source and its image for one run, making the
// image first when it is missing. Returns 1 when a filter is cached, 0 when nothing
// is, or the interpreter's negative code when the cached source cannot be tokenised
// (a syntax error, which a run would only report again).
long takeCachedFilter(const char *path, RXSTRING *instore) noexcept {
  std::lock_guard<std::mutex> guard(imageMutex);
  // A filter made current since the last check (SET FILTER) runs from its file
  // until the next check caches it.
  if (filterInstore[0].strptr == nullptr || std::strcmp(path, filterCachedPath) != 0) {
    return 0;
  }
  if (filterInstore[1].strptr == nullptr) {
    RXSTRING fresh[2] = {filterInstore[0], {0, nullptr}};
    long r = tokenise(path, fresh);
    if (r == 0 && fresh[1].strptr != nullptr) {
      filterInstore[1] = fresh[1];
    } else if (fresh[1].strptr != nullptr) {
      RexxFreeMemory(fresh[1].strptr);
    }
    if (r < 0) {
      return r;
    }
  }
  instore[0] = filterInstore[0];
  instore[1] = filterInstore[1];
  return 1;
}

// A halt asked for just before this thread's filter started found no filter to
// stop (the signal handler ignores it while filterActive is clear), and the watchdog
// asks only once. Called once filterActive is set: passes such a halt on, so the
// filter stops before its first clause instead of running unchecked.
void passOnEarlyHalt() noexcept {
  const TRANSDATA *t = currentTransaction();
  if (t == nullptr) {
    return;
  }
  bool wanted = false;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    wanted = t->haltRequested != 0;
  }
  if (wanted) {
    RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
  }
}

// Registers this thread's handlers when it has not yet done so.
void ensureRegistered() noexcept {
  if (registered) {
    return;
  }
  int rc = registerRexx();
  if (rc != 0 && rc != -1 && state.diag) {
    diagPrint("Unable to register Rexx handlers [%d]\n", rc);
  }
}

void runCleanup() noexcept {
  std::call_once(cleanupOnce, [] {
    RXSTRING fresh[2] = {{sizeof kCleanupSource - 1, const_cast<char *>(kCleanupSource)},
                         {0, nullptr}};
    if (tokenise("KESTRUM-RESET", fresh) == 0) {
      cleanupImage = fresh[1];
    }
  });
  RXSTRING instore[2] = {{sizeof kCleanupSource - 1, const_cast<char *>(kCleanupSource)},
                         cleanupImage};
  // A pending halt ends the first run before its first clause; the second run then
  // empties the queue.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RXSTRING result = {0, nullptr};
    short rc = 0;
    RXSTRING local[2] = {instore[0], instore[1]};
    long r = RexxStart(0, nullptr, "KESTRUM-RESET", local, environmentName, RXSUBROUTINE, exitList,
                       &rc, &result);
    if (result.strptr != nullptr) {
      RexxFreeMemory(result.strptr);
    }
    if (local[1].strptr != nullptr && local[1].strptr != cleanupImage.strptr) {
      RexxFreeMemory(local[1].strptr);
    }
    if (r != -4) {
      break;
    }
  }
}

APIRET APIENTRY subcomHandler(PRXSTRING command, PUSHORT flags, PRXSTRING retstr) noexcept {
  int rc = 0;
  TRANSDATA *t = currentTransaction();
  if (t != nullptr) {
    char text[kTextMax + 1];
    copyRexxString(text, command->strptr, command->strlength);
    CommandHandler handler = commandHandler.load();
    if (handler != nullptr)
      rc = handler(t, text);
  }
  if (rc == 0) {
    *flags = RXSUBCOM_OK;
  } else if (rc > 0) {
    *flags = RXSUBCOM_ERROR;
  } else {
    *flags = RXSUBCOM_FAILURE;
  }
  char code[16];
  int length = std::snprintf(code, sizeof code, "%d", rc);
  if (retstr->strptr == nullptr || retstr->strlength < static_cast<size_t>(length)) {
    void *buffer = RexxAllocateMemory(sizeof code);
    if (buffer == nullptr) {
      retstr->strlength = 0;
      return 0;
    }
    retstr->strptr = static_cast<char *>(buffer);
  }
  std::memcpy(retstr->strptr, code, static_cast<size_t>(length));
  retstr->strlength = static_cast<size_t>(length);
  return 0;
}

LONG APIENTRY sioExit(LONG exitCode, LONG subfunction, PEXIT parameterBlock) noexcept {
  if (exitCode != RXSIO) {
    return RXEXIT_RAISE_ERROR;
  }
  switch (subfunction) {
  case RXSIOSAY:
  case RXSIOTRC: {
    // Both parameter blocks hold just the line.
    const auto *block = reinterpret_cast<const RXSIOSAY_PARM *>(parameterBlock);
    char line[kTextMax + 1];
    copyRexxString(line, block->rxsio_string.strptr, block->rxsio_string.strlength);
    diagPrint("%s\n", line);
    return RXEXIT_HANDLED;
  }
  case RXSIOTRD:
  case RXSIODTR: {
    // A filter has no terminal: a read from it gives an empty line instead of
    // reading the server's own standard input.
    auto *block = reinterpret_cast<RXSIOTRD_PARM *>(parameterBlock);
    block->rxsiotrd_retc.strlength = 0;
    return RXEXIT_HANDLED;
  }
  default:
    return RXEXIT_NOT_HANDLED;
  }
}

} // namespace

int haltSignal() noexcept {
  return SIGRTMIN;
}

int prepareRexxProcess() noexcept {
  unsetenv("REGINA_OPTIONS");
  struct sigaction action = {};
  action.sa_handler = onHaltSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a halt must interrupt a blocked wait
  if (sigaction(haltSignal(), &action, nullptr) != 0)
    return -1;
  setHaltFilterHook(haltFilter);
  return 0;
}

void setCommandHandler(CommandHandler handler) noexcept {
  commandHandler.store(handler);
}

void setExtractItemHandler(ExtractItemHandler handler) noexcept {
  extractHandler.store(handler);
}

ExtractItemHandler extractItemHandler() noexcept {
  return extractHandler.load();
}

int registerRexx() noexcept {
  if (registered) {
    return -1;
  }
  if (RexxRegisterExitExe(exitName, sioExit, rexxUserArea) != RXEXIT_OK) {
    return -2;
  }
  if (RexxRegisterSubcomExe(environmentName, subcomHandler, rexxUserArea) != RXSUBCOM_OK) {
    return -3;
  }
  for (int i = 0; i < kExternalFunctionCount; ++i) {
    if (RexxRegisterFunctionExe(kExternalFunctions[i].name, kExternalFunctions[i].entry) !=
        RXFUNC_OK) {
      return -4 - i;
    }
  }
  registered = true;
  return 0;
}

int deregisterRexx() noexcept {
  if (!registered) {
    return 0;
  }
  registered = false;
  releaseFilter();
  RexxDeregisterExit(exitName, nullptr);
  RexxDeregisterSubcom(environmentName, nullptr);
  // DATADIR first and EXTRACT second, then the rest in registration order.
  static const char *const order[] = {"DATADIR",    "EXTRACT",  "GMTOFFSET", "PACKUR",
                                      "PACK64",     "REQFIELD", "SERVER",    "SERVERNAME",
                                      "CLIENTNAME", "COMPLETED"};
  for (const char *name : order) {
    RexxDeregisterFunction(name);
  }
  return 0;
}

void checkFilter(const char *path) noexcept {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    releaseFilter();
    return;
  }
  // Other writers are kept out while the file is read.
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  struct stat info = {};
  if (fcntl(fd, F_SETLK, &lock) != 0 || fstat(fd, &info) != 0) {
    close(fd);
    releaseFilter();
    return;
  }
  if (info.st_mtim.tv_sec == filterStamp.tv_sec && info.st_mtim.tv_nsec == filterStamp.tv_nsec &&
      std::strcmp(path, filterCachedPath) == 0 && filterInstore[0].strptr != nullptr) {
    close(fd);
    return;
  }
  releaseFilter();
  size_t size = static_cast<size_t>(info.st_size);
  char *buffer = static_cast<char *>(std::malloc(size > 0 ? size : 1));
  if (buffer == nullptr) {
    close(fd);
    return;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < size) {
    std::free(buffer);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(imageMutex);
    filterInstore[0].strptr = buffer;
    filterInstore[0].strlength = size;
    std::snprintf(filterCachedPath, sizeof filterCachedPath, "%s", path);
  }
  filterStamp = info.st_mtim;
  if (state.diag) {
    diagPrint("Filter '%s' cached\n", path);
  }
}

int checkFilterIfIdle() noexcept {
  if (!settings.filterCheckPending) {
    return 0;
  }
  settings.filterCheckPending = 0;
  const char *path = nullptr;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    if (state.currentFilter != nullptr) {
      path = state.currentFilter->path;
    }
  }
  if (path == nullptr) {
    return 0;
  }
  checkFilter(path);
  return 1;
}

void releaseFilter() noexcept {
  std::lock_guard<std::mutex> guard(imageMutex);
  if (filterInstore[1].strptr != nullptr) {
    RexxFreeMemory(filterInstore[1].strptr);
  }
  filterInstore[1] = {0, nullptr};
  std::free(filterInstore[0].strptr);
  filterInstore[0] = {0, nullptr};
}

int runFilter(const char *path, const char *const *arguments, int argumentCount,
              std::string &result) noexcept {
  ensureRegistered();
  constexpr int kArgumentMax = 20;
  if (argumentCount < 0 || argumentCount > kArgumentMax) {
    return -40;
  }
  RXSTRING argv[kArgumentMax];
  for (int i = 0; i < argumentCount; ++i) {
    argv[i].strptr = const_cast<char *>(arguments[i]);
    argv[i].strlength = std::strlen(arguments[i]);
  }
  RXSTRING instore[2] = {};
  long cache = takeCachedFilter(path, instore);
  if (cache < 0) {
    return static_cast<int>(cache);
  }
  bool cached = cache == 1;
  RXSTRING answer = {0, nullptr};
  short rc = 0;
  filterActive = 1;
  passOnEarlyHalt();
  long r = RexxStart(argumentCount, argv, path, cached ? instore : nullptr, environmentName,
                     RXSUBROUTINE, exitList, &rc, &answer);
  filterActive = 0;
  // The interpreter fills element 1 itself when it had to tokenise the source
  // (the shared image could not be made); such an image belongs to this run only.
  if (cached && instore[1].strptr != nullptr && instore[1].strptr != filterInstore[1].strptr) {
    RexxFreeMemory(instore[1].strptr);
  }
  if (r < 0) {
    if (answer.strptr != nullptr) {
      RexxFreeMemory(answer.strptr);
    }
    return static_cast<int>(r);
  }
  if (answer.strptr == nullptr) {
    result.clear();
    return static_cast<int>(r);
  }
  RexxBuffer owned(answer.strptr);
  size_t length = answer.strlength < kTextMax ? answer.strlength : kTextMax;
  try {
    result.assign(answer.strptr, length);
  } catch (...) {
    result.clear();
  }
  return static_cast<int>(r);
}

int haltFilter(const TRANSDATA *t) noexcept {
  if (t == nullptr) {
    return -1;
  }
  return pthread_kill(t->responseThread, haltSignal()) == 0 ? 0 : -1;
}

void resetFilterThread() noexcept {
  setCurrentTransaction(nullptr);
  if (registered) {
    runCleanup();
  }
}

void copyRexxString(char *destination, const char *source, size_t length) noexcept {
  if (source == nullptr) {
    length = 0;
  }
  if (length > kTextMax) {
    length = kTextMax;
  }
  for (size_t i = 0; i < length; ++i) {
    destination[i] = source[i] == '\0' ? ' ' : source[i];
  }
  destination[length] = '\0';
}

int fetchVariable(const char *name, char **value, size_t *length) noexcept {
  SHVBLOCK block = {};
  block.shvname.strptr = const_cast<char *>(name);
  block.shvname.strlength = std::strlen(name);
  block.shvnamelen = block.shvname.strlength;
  block.shvcode = RXSHV_SYFET;
  APIRET rc = RexxVariablePool(&block);
  if (rc == RXSHV_NOAVL) {
    return -2;
  }
  int code = -3;
  if (block.shvret & RXSHV_BADN) {
    code = -1;
  } else if (block.shvret & (RXSHV_MEMFL | RXSHV_BADF | RXSHV_TRUNC)) {
    code = -3;
  } else if (block.shvret & RXSHV_NEWV) {
    code = 1;
  } else {
    code = 0;
  }
  if (code < 0) {
    freeRexxBuffer(block.shvvalue.strptr);
    return code;
  }
  *value = block.shvvalue.strptr;
  *length = block.shvvalue.strlength;
  return code;
}

int setVariable(const char *name, const char *value, size_t length) noexcept {
  SHVBLOCK block = {};
  block.shvname.strptr = const_cast<char *>(name);
  block.shvname.strlength = std::strlen(name);
  block.shvnamelen = block.shvname.strlength;
  block.shvvalue.strptr = const_cast<char *>(value);
  block.shvvalue.strlength = length;
  block.shvvaluelen = length;
  block.shvcode = RXSHV_SYSET;
  APIRET rc = RexxVariablePool(&block);
  if (rc == RXSHV_NOAVL) {
    return -2;
  }
  if (block.shvret & RXSHV_BADN) {
    return -1;
  }
  if (block.shvret & (RXSHV_MEMFL | RXSHV_BADF | RXSHV_TRUNC)) {
    return -3;
  }
  return 0;
}

void freeRexxBuffer(void *buffer) noexcept {
  if (buffer != nullptr) {
    RexxFreeMemory(buffer);
  }
}
