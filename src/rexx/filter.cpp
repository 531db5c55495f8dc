#include "rexx/filter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "audit/diag.h"
#include "core/codes.h"
#include "core/server_state.h"
#include "core/startup.h"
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
thread_local bool registered = false; // this thread made its registrations

// The stack guard. The interpreter has no nesting limit, so a filter that recurses
// without end runs off its thread's stack. Each filter thread makes one page near the
// end of its stack inaccessible (the soft guard), leaving a reserve below it. A
// filter that touches the soft guard gets the page back at once, and the SIGSEGV
// handler asks the interpreter to halt the filter, which then unwinds in the usual
// way within the reserve; runFilter reports that run as Rexx error 11 (control stack
// full). Should a filter trap the halt and go on into the thread's real guard page,
// the handler jumps out of the interpreter as a last resort: the interpreter's state
// on that thread is then unusable, so the thread never runs a filter again.
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kStackReserve = 256 * 1024; // stack left below the soft guard
constexpr size_t kGuardReach = 1024 * 1024;  // faults this far below the stack count
constexpr long kStackOverflow = -11;         // Rexx error 11: control stack full
thread_local sigjmp_buf overflowJump;
thread_local volatile sig_atomic_t overflowArmed = 0; // a jump target is set
thread_local volatile sig_atomic_t softGuardHit = 0;  // this run touched the soft guard
thread_local uintptr_t stackLow = 0;                  // lowest address of this thread's stack
thread_local uintptr_t softGuard = 0;                 // the soft guard page, 0 when none
thread_local size_t pageBytes = 0;                    // its size
thread_local stack_t previousAltStack = {};           // the alternate stack before ours
thread_local bool altStackReplaced = false;           // ours is installed
thread_local bool abandoned = false;                  // this thread's interpreter was abandoned
// A halt was passed to this thread's interpreter since its last reset, and may still
// be pending there.
thread_local volatile sig_atomic_t haltPassed = 0;
thread_local bool retireWanted = false;          // the interpreter holds a deep run's memory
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
    if (t != nullptr && t->haltRequested.load(std::memory_order_acquire) != 0) {
      haltPassed = 1;
      RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
    }
  }
  errno = savedErrno;
}

void onStackOverflow(int signalNumber, siginfo_t *info, void *) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (filterActive && softGuard != 0 && address >= softGuard && address < softGuard + pageBytes) {
    int savedErrno = errno;
    mprotect(reinterpret_cast<void *>(softGuard), pageBytes, PROT_READ | PROT_WRITE);
    softGuardHit = 1;
    haltPassed = 1;
    RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
    errno = savedErrno;
    return;
  }
  if (overflowArmed && stackLow != 0 && address + kGuardReach >= stackLow && address < stackLow) {
    overflowArmed = 0;
    siglongjmp(overflowJump, 1);
  }
  // Any other fault is a real crash: let it happen the ordinary way.
  signal(signalNumber, SIG_DFL);
}

// Makes the soft guard page inaccessible again for the thread's next run.
void rearmSoftGuard() noexcept {
  softGuardHit = 0;
  if (softGuard != 0)
    mprotect(reinterpret_cast<void *>(softGuard), pageBytes, PROT_NONE);
}

// Runs the interpreter once, under the stack-overflow guard; kStackOverflow when the
// filter ran off the thread's stack.
__attribute__((noinline)) long guardedStart(long argumentCount, PRXSTRING argv, const char *path,
                                            PRXSTRING instore, PRXSTRING answer) noexcept {
  short rc = 0;
  if (sigsetjmp(overflowJump, 1) != 0) {
    filterActive = 0;
    abandoned = true;
    return kStackOverflow;
  }
  overflowArmed = 1;
  long r = RexxStart(argumentCount, argv, path, instore, environmentName, RXSUBROUTINE, exitList,
                     &rc, answer);
  overflowArmed = 0;
  return r;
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
  if (t->haltRequested.load(std::memory_order_acquire) != 0) {
    haltPassed = 1;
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

// True when this thread's session queue holds lines, or when it cannot be asked.
bool sessionQueueHoldsLines() noexcept {
  char name[] = "SESSION";
  ULONG count = 0;
  return RexxQueryQueue(name, &count) != RXQUEUE_OK || count != 0;
}

void runCleanup() noexcept {
  // Most filters leave nothing behind: the reset run (a whole interpreter start) is
  // needed only for lines left in the queue or a halt that may still be pending.
  if (haltPassed == 0 && !sessionQueueHoldsLines())
    return;
  haltPassed = 0;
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

void setInterpreterOptions() noexcept {
  setenv("REGINA_OPTIONS", "NOPRUNE_TRACE", 1);
}

int prepareRexxProcess() noexcept {
  setInterpreterOptions();
  struct sigaction action = {};
  action.sa_handler = onHaltSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a halt must interrupt a blocked wait
  if (sigaction(haltSignal(), &action, nullptr) != 0)
    return -1;
  struct sigaction overflow = {};
  overflow.sa_sigaction = onStackOverflow;
  sigemptyset(&overflow.sa_mask);
  overflow.sa_flags = SA_SIGINFO | SA_ONSTACK;
  if (sigaction(SIGSEGV, &overflow, nullptr) != 0)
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
  std::shared_ptr<const std::string> path = currentFilterPath();
  if (!path) {
    return 0;
  }
  checkFilter(path->c_str());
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
  if (abandoned) {
    return static_cast<int>(kStackOverflow);
  }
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
  filterActive = 1;
  passOnEarlyHalt();
  long r = guardedStart(argumentCount, argv, path, cached ? instore : nullptr, &answer);
  filterActive = 0;
  if (r == kStackOverflow) {
    if (state.diag)
      diagPrint("Filter ran out of stack; its thread runs no more filters\n");
    return static_cast<int>(r);
  }
  if (softGuardHit) {
    // The halt that ended the run was the stack guard's, not the watchdog's. The
    // heap the deep run took is free again; give it back to the system.
    rearmSoftGuard();
    retireWanted = true;
    if (state.diag)
      diagPrint("Filter nested too deeply; halted\n");
    if (answer.strptr != nullptr) {
      RexxFreeMemory(answer.strptr);
    }
    return static_cast<int>(kStackOverflow);
  }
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

int prepareFilterThread() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return -1;
  }
  void *low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return -1;
  }
  // The alternate stack lives as long as the thread (a pooled thread never ends
  // while it could still run a filter).
  static thread_local std::unique_ptr<char[]> altStack(new (std::nothrow) char[kAltStackBytes]);
  if (!altStack) {
    return -1;
  }
  stack_t alternate = {};
  alternate.ss_sp = altStack.get();
  alternate.ss_size = kAltStackBytes;
  if (sigaltstack(&alternate, &previousAltStack) != 0) {
    return -1;
  }
  altStackReplaced = true;
  stackLow = reinterpret_cast<uintptr_t>(low);
  pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t guard = (stackLow + kStackReserve + pageBytes - 1) & ~(pageBytes - 1);
  if (size < 2 * kStackReserve ||
      mprotect(reinterpret_cast<void *>(guard), pageBytes, PROT_NONE) != 0) {
    return -1;
  }
  softGuard = guard;
  return 0;
}

void releaseFilterThread() noexcept {
  // A runtime that gave the thread an alternate stack of its own (AddressSanitizer
  // does) frees it as the thread ends: it must find its own there, not ours.
  if (altStackReplaced) {
    sigaltstack(&previousAltStack, nullptr);
    altStackReplaced = false;
  }
  if (softGuard != 0) {
    mprotect(reinterpret_cast<void *>(softGuard), pageBytes, PROT_READ | PROT_WRITE);
    softGuard = 0;
  }
}

bool filterThreadAbandoned() noexcept {
  return abandoned;
}

bool filterThreadRetireWanted() noexcept {
  return retireWanted;
}

int haltFilter(const TRANSDATA *t) noexcept {
  if (t == nullptr) {
    return -1;
  }
  return pthread_kill(t->responseThread, haltSignal()) == 0 ? 0 : -1;
}

void resetFilterThread() noexcept {
  setCurrentTransaction(nullptr);
  if (registered && !abandoned) {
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

namespace {

// A symbol that starts with a digit or a period is a constant in Rexx and can never
// name a variable, although the variable pool accepts a name such as 1X.
bool namesAConstant(const char *name) noexcept {
  return name[0] == '.' || (name[0] >= '0' && name[0] <= '9');
}

} // namespace

int fetchVariable(const char *name, char **value, size_t *length) noexcept {
  if (namesAConstant(name)) {
    return var_rc::kBadName;
  }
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
  if (namesAConstant(name)) {
    return var_rc::kBadName;
  }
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
