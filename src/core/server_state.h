// The two process-wide records every thread works on.
//
// `ServerSettings` holds what the operator configures (limits, audit switches, the
// data directory and filter, display options) plus a few texts derived at start-up.
// `ServerState` holds what exists only while the process runs: start-up switches,
// run control, the current filter, the statistics counters and the clocks.
//
// Both are single plain instances with process lifetime (`settings`, `state`). Every
// field that one thread writes while another may read it is one of three kinds, and
// its type or comment says which:
//   - a `SharedValue` (flags, limits, switches, a few counters and times): an atomic,
//     read and written whole without a lock;
//   - guarded by a named lock, mostly `stateLock`: read and written only under it
//     (other modules read the texts that SET changes through copies: `dataDirCopy`,
//     or the settings table's `formatSettingValue`);
//   - written before any other thread starts and only read afterwards (marked
//     "start-up only"; the texts of `settings` but three).
// A store that must agree with other values (a SET of a limit, the audit switches)
// is still made under `stateLock`, and readers that need two values to agree take it.
//
// DESIGN: the order of Kestrum's locks. A thread that holds one of these takes only
// locks that come later in the list, so no two threads can wait for each other:
//   1. `endMutex` (server/listener.cpp): the Run thread's end and the network
//      tear-down, which closes the audit file and empties the file cache.
//   2. `auditLock()` (audit/audit_file.h, recursive): the audit file; the archive
//      move holds it throughout and may report a failure under it.
//   3. `saveLock` (core/settings_file.cpp): serialises settings saves; held while
//      the profile's file lock is taken and the file written.
//   4. `watchMutex` (net/watchdog.h): the watch list; the watchdog halts
//      transactions under it.
//   5. `slotMutex` (net/transaction.cpp): the Run thread's wait for a client slot.
//   6. `fileLimitLock` (core/startup.cpp): the process's file-handle limit.
//   7. `fileCacheMutex` (commands/file_cache.cpp): the FILE command cache.
//   8. `imageMutex` (rexx/filter.cpp): the cached filter; held while the
//      interpreter tokenises it.
//   9. the diagnostic line table's `slotMutex` (audit/diag.cpp), via `diagPrint`.
//  10. Locks under which no other lock is ever taken: `stateLock`; the audit
//      queue's `queueMutex` (audit/audit_file.cpp), which also guards
//      `lastAuditDate`; `poolMutex` (server/response_thread.cpp); the watchdog's
//      `stopMutex`; the front end's notification `queueMutex`.
// `stateLock` is held for a few statements only: never across network or file input
// and output, a sleep, a filter call, a diagnostic line or the taking of another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/shared_value.h"

struct TRANSDATA;
struct WatchRecord;

inline constexpr const char *kProgramName = "Kestrum";
inline constexpr const char *kProgramVersion = "2.40";
inline constexpr const char *kDisplayName = "Kestrum for Linux";

// Every number and flag is a shared value; SET and the notebook store them under
// `stateLock`, the audit switches and `auditActive` through `setAuditSwitch`. The
// texts are start-up only, except `dataDir` and `filter` (changed and read under
// `stateLock`) and `lastAuditDate` (the audit queue's lock, audit/audit_file.cpp).
struct ServerSettings {
  char windowTitle[52] = "Kestrum";  // program name; the window builds its title here
  SharedInt limitClients = 20;       // most clients served at once (1 to 1,000,000)
  SharedInt limitFiles = 5;          // open files allowed per client (1 to 100)
  SharedInt limitHeader = 10000;     // most bytes of request line plus header (kB x 1000)
  SharedInt limitBody = 50000;       // most bytes of request body READ accepts (kB x 1000)
  SharedInt limitTimeTotal = 600;    // longest life of a transaction, seconds; 0 = none
  SharedInt limitTimeInactive = 60;  // longest time without a byte moving, s; 0 = none
  SharedInt limitStartWait = 600;    // seconds the Run thread retries while TCP/IP is down
  SharedInt limitWarning = 75;       // percent of limitClients at which the window warns
  char serverPort[8] = "";           // the port as text ("%d")
  char startStamp[16] = "";          // start time "%04d%02d%02d%02d%02d%02d" (local)
  char iniApplication[16] = "";      // settings section name: "Kestrum.<port>"
  char iniFileName[16] = "";         // initialization file name: "Kestrum.ini"
  char dataDir[256] = "";            // data directory; uses '/' and ends in '/' (stateLock)
  char serverSoftware[16] = "";      // "Kestrum/2.40"
  char filter[256] = "";             // the filter's file name, without path (stateLock)
  SharedInt responseScale = 5;       // scale of the response-time graph (1 to 10)
  SharedInt responseOver = 100;      // responses the response statistics cover (1-100)
  SharedInt responseGoal = 333;      // response-time goal in milliseconds
  SharedFlag responseGoalShow = 1;   // colour the main window by the goal
  SharedFlag filterCheckPending = 1; // re-check the filter file at the next idle accept
  SharedFlag fineTimer = 1;          // the high-resolution timer may be used
  SharedFlag menuBar = 1;            // show the menu bar
  SharedFlag surface = 1;            // bring the window to the front on start-up
  SharedFlag refreshDelayed = 1;     // the window coalesces refreshes with a timer
  SharedFlag soundAll = 1;           // sound for every connection, not only the first
  SharedFlag auditAccept = 1;        // audit category A
  SharedFlag auditInfo = 1;          // audit category I
  SharedFlag auditComplete = 1;      // audit categories C and N
  SharedFlag auditError = 1;         // audit category E
  SharedFlag auditLimit = 1;         // audit category L
  SharedFlag auditFail = 1;          // audit category F
  SharedFlag auditUser = 1;          // audit category U
  SharedFlag auditActive = 1;        // derived: any audit category (with S) is on
  SharedFlag auditGmt = 1;           // audit times in GMT
  char lastAuditDate[9] = "";        // date of the last date line, or a marker
};

// Counters and times describing the server's activity since start-up or the last
// reset. Updated under `stateLock`; a reader that needs more than one value copies
// them under it. The shared values among them may also be read alone without it.
struct StatisticsCounters {
  SharedValue<int32_t> transactions = 0; // connections accepted; the newest number
                                         // (never reset; stored under stateLock)
  int32_t transactionsAtReset = 0;       // `transactions` at the last TRANSACTIONS reset
  int32_t clients = 0;                   // transactions in progress
  int32_t peakClients = 0;               // highest `clients` since the last PEAK reset
  int32_t errors = 0;                    // errors in responding
  int32_t limits = 0;                    // limits exceeded
  ByteTotal bytesSent;                   // bytes sent (counted without the lock)
  ByteTotal bytesRead;                   // bytes received (counted without the lock)
  int32_t responseTimes[100] = {};       // ring of recent response times, ms
  int32_t readWaitTimes[100] = {};       // read-wait times of the same responses, ms
  int32_t responseIndex = 0;             // ring slot the next sample takes (0 to 99)
  int32_t responseCount = 0;             // samples since the last RESPONSE reset
  time_t lastStart = 0;                  // when the server started
  time_t lastReset = 0;                  // when ALL was last reset (start time until then)
  SharedValue<time_t> lastAccept = 0;    // when the last connection was accepted (written
                                         // by the Run thread alone, without the lock)
  time_t lastIdle = 0;                   // when `clients` last fell to zero
};

struct ServerState {
  // Start-up switches, all shared values: SET changes the first five while threads run.
  SharedFlag diag = 0;      // DIAG: diagnostic tracing
  SharedFlag diag2 = 0;     // DIAG2: more diagnostic tracing
  SharedFlag diagMsg = 0;   // DIAGMSG
  SharedFlag test = 0;      // TEST
  SharedFlag trace = 0;     // TRACE
  SharedFlag reuse = 0;     // REUSE: bind with SO_REUSEADDR
  SharedFlag quietFail = 0; // QUIETFAIL
  Flag httpMode = 0;        // 1 HTTP server, 0 Gopher server (start-up only)
  Flag protocolGiven = 0;   // HTTP or GOPHER was named on the command line (start-up only)
  SharedFlag console = 0;   // CONSOLE: run without the window
  int port = 0;             // 1 to 65535 (start-up only)

  // Switches persisted with the settings although they live here.
  SharedFlag auditSelect = 0; // audit category S (through setAuditSwitch)
  SharedFlag sounds = 0;      // sounds on connections
  SharedFlag fastFile = 0;    // replay cached FILE commands
  SharedFlag fastFilter = 0;  // run the filter after a replayed FILE command as well
  SharedFlag hidden = 0;      // window minimised (not persisted)

  // Identity and handles.
  int processId = 0;           // for halting a filter (start-up only)
  int runThreadId = 0;         // Run thread (start-up only)
  int watchdogThreadId = 0;    // Watchdog thread (start-up only)
  unsigned maxFileHandles = 0; // the process's current file-handle limit (fileLimitLock
                               // in core/startup.cpp)

  // Run control.
  SharedFlag stopRequested = 0;    // the server is closing
  SharedFlag failed = 0;           // a failure has been reported (set once, under stateLock)
  SharedInt exitCode = 0;          // 0, 1 after CLOSE, 8 after a failure
  SharedFlag socketsExhausted = 0; // the listener ran out of sockets
  SharedFlag waitingForTcpip = 0;  // the Run thread waits for the network
  int listenSocket = 0;            // 0 when none (Run thread; main once it has ended)
  int startWaitStep = 0;           // listener start-wait pacing (Run thread)
  unsigned startWaitDeadline = 0;  // listener start-wait deadline (Run thread)
  SharedFlag settingsChanged = 0;  // settings changed; the watchdog saves them
  SharedFlag archiveRunning = 0;   // the Archive thread is moving the audit file

  // Time: set at start-up and again when the watchdog sees the clock jump.
  SharedFlag gmtSet = 0;   // a time zone is known, so GMT is available
  SharedInt gmtOffset = 0; // seconds: local time minus GMT (0 when !gmtSet)

  // The current filter's full path (working directory + '/' + name), replaced whole
  // under `stateLock`; each transaction shares the path it started with, so an older
  // path lives exactly as long as a transaction that runs it.
  std::shared_ptr<const std::string> currentFilter;
  WatchRecord *watchList = nullptr; // registered transactions (watchMutex)

  StatisticsCounters counters; // Statistics (stateLock, as described there)
};

extern ServerSettings settings;
extern ServerState state;

// The one process-wide lock for the counters, the client count, the current filter,
// the texts of `settings` that change at run time, settings stores and the
// transactions' halt fields. Its place in the lock order is in the DESIGN above.
extern std::mutex stateLock;

// A copy of a text field, taken under `stateLock`.
template <std::size_t N> struct TextCopy {
  char text[N];
  [[nodiscard]] const char *c_str() const noexcept { return text; }
};

// The data directory as it is now. Any thread.
[[nodiscard]] TextCopy<sizeof ServerSettings::dataDir> dataDirCopy() noexcept;

// The calling thread's transaction, or null on a thread that never set one.
TRANSDATA *currentTransaction() noexcept;
void setCurrentTransaction(TRANSDATA *t) noexcept;
