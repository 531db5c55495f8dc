// Kestrum's entry point: prepares the process, reads the start-up options and the
// saved settings, settles the filter and the data directory, starts the Run and
// Watchdog threads, runs the console front end until the close, tears down and
// exits with 0, 1 (the filter closed the server) or 8 (a failure).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/filter_hooks.h"
#include "core/core_hooks.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "core/startup.h"
#include "net/watchdog.h"
#include "rexx/filter.h"
#include "server/listener.h"
#include "ui/console/console_front_end.h"

namespace {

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
void blockProcessSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  blockProcessSignals();
  unsetenv("REGINA_OPTIONS");
  int terminalFd = -1;
  int keyboardFd = -1;
  detachStandardStreams(terminalFd, keyboardFd);
  installConsoleFrontEnd(terminalFd, keyboardFd);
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
  if (openProfile() == 0)
    loadSettings();

  char failText[320] = "";
  if (settleFilterAndDataDir(badOptions, failText) != 0)
    reportFailure("%s", failText);
  else if (!state.failed)
    startServing();

  int exitCode = runConsoleFrontEnd();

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
