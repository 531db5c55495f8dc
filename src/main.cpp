// Kestrum's entry point: prepares the process, reads the start-up options and the
// saved settings, settles the filter and the data directory, starts the Run and
// Watchdog threads, runs the front end (the control window when a display is there
// and CONSOLE was not given, else the console) until the close, tears down and
// exits with 0, 1 (the filter closed the server) or 8 (a failure). --help and
// --version answer at once; CHECK settles the filter, checks it and ends.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/filter_hooks.h"
#include "core/core_hooks.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "core/startup.h"
#include "net/watchdog.h"
#include "rexx/filter.h"
#include "rexx/filter_check.h"
#include "server/listener.h"
#include "ui/console/console_front_end.h"
#ifdef KESTRUM_WINDOW
#include "ui/qt/window_front_end.h"
#endif

namespace {

#ifndef KESTRUM_WINDOW
// Built without the window: the console is the only front end.
bool windowFrontEndWanted(int, const char *const *) noexcept {
  return false;
}
void installWindowFrontEnd() noexcept {}
int createControlWindow(int &, char **, bool) noexcept {
  return -1;
}
int runWindowFrontEnd() noexcept {
  return 8;
}
#endif

constexpr int kRunThreadStopMs = 3000; // how long main waits for the Run thread to end

void diagLineHook(const char *text) noexcept {
  diagPrint("%s", text);
}
void failureHook(const char *text) noexcept {
  reportFailure("%s", text);
}
void auditSwitchHook(SharedFlag &field, int value) noexcept {
  setAuditSwitch(field, value);
}

// Blocks the process signals in this thread and so in every thread started later:
// the console front end reads them from a signal descriptor, and the Rexx
// interpreter's own handlers for them never run.
// Bounds the allocator's per-thread arenas. Response threads come and go (each
// retires after a few hundred transactions, and idle ones end), and every new thread
// would otherwise be given one of up to eight arenas per core, each keeping memory of
// its own: resident memory then creeps up for a long while before it levels off. A
// few arenas per core keep it flat from the start at no cost in throughput here.
void boundAllocatorArenas() noexcept {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int arenas = cores > 2 ? static_cast<int>(2 * cores) : 4;
  (void)mallopt(M_ARENA_MAX, arenas);
}

void blockProcessSignals() noexcept {
  sigset_t set = operatorSignals();
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A write past the file size limit (ulimit -f, systemd's LimitFSIZE) would otherwise
// kill the server with SIGXFSZ; ignored, the write fails with EFBIG instead, an error
// its writer handles like any other (the audit file's stops the server, reported).
void ignoreFileSizeSignal() noexcept {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

// Keeps duplicates of the operator's terminal (output and keyboard) for the front
// end and points descriptors 0 and 1 at /dev/null, so that a filter can neither read
// the terminal nor write over the status line.
void detachStandardStreams(int &terminalFd, int &keyboardFd) noexcept {
  terminalFd = isatty(1) ? fcntl(1, F_DUPFD_CLOEXEC, 3) : -1;
  keyboardFd = isatty(0) ? fcntl(0, F_DUPFD_CLOEXEC, 3) : -1;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    fflush(stdout);
    dup2(devNull, 0);
    dup2(devNull, 1);
    if (devNull > 1)
      close(devNull);
  }
}

// Warns the operator when the data directory does not exist (yet): every FILE the
// filter sends would fail. The server still starts.
void warnIfNoDataDir() noexcept {
  if (!isDirectory(settings.dataDir))
    fprintf(stderr, "%s: warning: the data directory %s does not exist\n", kProgramName,
            settings.dataDir);
}

// Prints the advice that explains the reported failure, under its text.
void printFailureAdvice() noexcept {
  if (!state.failed || state.quietFail)
    return;
  std::string advice = failureAdvice();
  if (!advice.empty())
    fprintf(stderr, "%s\n", advice.c_str());
}

// CHECK: settles the filter as a run would (the saved filter name too, without
// creating Kestrum.ini), has the interpreter parse it without running it and says
// whether it is well formed. Serves nothing and writes no file. Returns the exit code.
int checkFilterOnly(int badOptions) noexcept {
  if (badOptions == 0 && access(settings.iniFileName, F_OK) == 0 && openProfile() == 0)
    loadSettings();
  char failText[320] = "";
  if (settleFilterAndDataDir(badOptions, failText) != 0) {
    reportFailure("%s", failText);
    printFailureAdvice();
    return 8;
  }
  if (state.failed)
    return 8;
  warnIfNoDataDir();
  const std::shared_ptr<const std::string> filter = currentFilterPath();
  const char *path = filter ? filter->c_str() : "";
  const int rc = tokeniseFilterFile(path);
  if (rc == 0) {
    printf("Filter %s is well formed\n", path);
    return 0;
  }
  if (rc == -3)
    fprintf(stderr, "Unable to open the Rexx filter file \"%s\"\n", path);
  else if (rc < 0)
    fprintf(stderr, "Filter %s is not well formed (Rexx error %d)\n", path, -rc);
  else
    fprintf(stderr, "Filter %s could not be checked (interpreter code %d)\n", path, rc);
  return 8;
}

// Starts what serves clients; each failure is reported and the rest still starts.
void startServing() noexcept {
  if (settings.auditActive && auditOpen() != 0)
    return;
  int rc = registerRexx();
  if (rc != 0)
    reportFailure("Unable to register Rexx handlers [%d]", rc);
  if (startRunThread() != 0)
    reportFailure("Unable to start Run thread");
  if (startWatchdog() != 0)
    reportFailure("Unable to start Watchdog thread");
}

} // namespace

int main(int argc, char **argv) {
  boundAllocatorArenas();
  blockProcessSignals();
  ignoreFileSizeSignal();
  setInterpreterOptions();
  const StartRequest request = startRequest(argc, argv);
  if (request == StartRequest::help || request == StartRequest::version) {
    (request == StartRequest::help ? printUsage : printVersion)(stdout);
    return 0;
  }
  // A CHECK run keeps its standard streams and has no front end: it runs no filter
  // clause, and its failures go straight to standard error.
  const bool checkOnly = request == StartRequest::check;
  const bool windowMode = !checkOnly && windowFrontEndWanted(argc, argv);
  int terminalFd = -1;
  int keyboardFd = -1;
  if (!checkOnly) {
    detachStandardStreams(terminalFd, keyboardFd);
    if (windowMode)
      installWindowFrontEnd();
    else
      installConsoleFrontEnd(terminalFd, keyboardFd);
  }
  installCoreHooks(CoreHooks{diagLineHook, failureHook, auditSwitchHook});
  installFilterCommands();
  if (prepareRexxProcess() != 0)
    reportFailure("Unable to prepare the Rexx interpreter");

  time_t now = setTimeZone();
  state.counters.lastStart = now;
  state.counters.lastIdle = now;
  state.counters.lastReset = now;
  state.counters.lastAccept = now;

  int badOptions = parseStartOptions(argc, argv);
  deriveStartNames(now);
  (void)initFileHandles();
  if (checkOnly) {
    const int checkCode = checkFilterOnly(badOptions);
    fflush(nullptr);
    _exit(checkCode);
  }
  // The window's creation opens Kestrum.ini and loads the saved values; it refuses
  // to start (after telling the operator) when the file cannot be opened. A run
  // refused for an invalid parameter leaves Kestrum.ini alone.
  bool windowRefused = false;
  if (windowMode)
    windowRefused = createControlWindow(argc, argv, badOptions == 0) != 0;
  else if (badOptions == 0 && openProfile() == 0)
    loadSettings();

  char failText[320] = "";
  if (windowRefused) {
    state.failed = 1;
  } else if (settleFilterAndDataDir(badOptions, failText) != 0) {
    reportFailure("%s", failText);
  } else if (!state.failed) {
    warnIfNoDataDir();
    startServing();
  }

  int exitCode = 8;
  if (!windowMode)
    exitCode = runConsoleFrontEnd();
  else if (!windowRefused)
    exitCode = runWindowFrontEnd();
  printFailureAdvice();

  (void)stopRunThread(kRunThreadStopMs);
  stopWatchdog();
  listenerTeardown();
  deregisterRexx();
  closeProfile();

  if (state.failed)
    exitCode = 8;
  if (state.diag && exitCode != 0)
    diagPrint("ExitRC=%d\n", exitCode);
  fflush(nullptr);
  // Pooled Response threads may still wait for work: end the process without
  // running static destructors under them.
  _exit(exitCode);
}
