// The two process-wide records every thread works on.
//
// `ServerSettings` holds what the operator configures (limits, audit switches, the
// data directory and filter, display options) plus a few texts derived at start-up.
// `ServerState` holds what exists only while the process runs: start-up switches,
// run control, the filter list, the statistics counters and the clocks.
//
// Both are single plain instances with process lifetime (`settings`, `state`), read
// and written directly. Single settings and flags are aligned 8- or 32-bit values
// written whole and read without a lock; anything that must agree with something
// else is read or changed under `stateLock`.
//
// DESIGN: lock order. `watchMutex` (watchdog) may be held when `stateLock` is
// taken, never the reverse. The audit lock and the file-cache lock are never taken
// while `stateLock` is held. `stateLock` is held for a few statements only: never
// across network or file input and output, a sleep, a filter call or another lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

struct TRANSDATA;
struct WatchRecord;

inline constexpr const char *kProgramName = "Kestrum";
inline constexpr const char *kProgramVersion = "2.40";
inline constexpr const char *kDisplayName = "Kestrum for Linux";

// Flags are one byte holding 0 or 1.
using Flag = unsigned char;

struct ServerSettings {
  char windowTitle[52] = "Kestrum"; // program name; the window builds its title here
  int limitClients = 20;            // most clients served at once (1 to 1,000,000)
  int limitFiles = 5;               // open files allowed per client (1 to 100)
  int limitHeader = 10000;          // most bytes of request line plus header (kB x 1000)
  int limitBody = 50000;            // most bytes of request body READ accepts (kB x 1000)
  int limitTimeTotal = 600;         // longest life of a transaction, seconds; 0 = none
  int limitTimeInactive = 60;       // longest time without a byte moving, s; 0 = none
  int limitStartWait = 600;         // seconds the Run thread retries while TCP/IP is down
  int limitWarning = 75;            // percent of limitClients at which the window warns
  char serverPort[8] = "";          // the port as text ("%d")
  char startStamp[16] = "";         // start time "%04d%02d%02d%02d%02d%02d" (local)
  char iniApplication[16] = "";     // settings section name: "Kestrum.<port>"
  char iniFileName[16] = "";        // initialization file name: "Kestrum.ini"
  char dataDir[256] = "";           // data directory; uses '/' and ends in '/'
  char serverSoftware[16] = "";     // "Kestrum/2.40"
  char filter[256] = "";            // the filter's file name, without path
  int responseScale = 5;            // scale of the response-time graph (1 to 10)
  int responseOver = 100;           // responses the response statistics cover (1-100)
  int responseGoal = 333;           // response-time goal in milliseconds
  Flag responseGoalShow = 1;        // colour the main window by the goal
  Flag filterCheckPending = 1;      // re-check the filter file at the next idle accept
  Flag fineTimer = 1;               // the high-resolution timer may be used
  Flag menuBar = 1;                 // show the menu bar
  Flag surface = 1;                 // bring the window to the front on start-up
  Flag refreshDelayed = 1;          // the window coalesces refreshes with a timer
  Flag soundAll = 1;                // sound for every connection, not only the first
  Flag auditAccept = 1;             // audit category A
  Flag auditInfo = 1;               // audit category I
  Flag auditComplete = 1;           // audit categories C and N
  Flag auditError = 1;              // audit category E
  Flag auditLimit = 1;              // audit category L
  Flag auditFail = 1;               // audit category F
  Flag auditUser = 1;               // audit category U
  Flag auditActive = 1;             // derived: any audit category (with S) is on
  Flag auditGmt = 1;                // audit times in GMT
  char lastAuditDate[9] = "";       // date of the last date line, or a marker
};

// Counters and times describing the server's activity since start-up or the last
// reset. Updated under `stateLock`; every reader copies what it needs under it.
struct StatisticsCounters {
  int32_t transactions = 0;        // connections accepted; the newest number (never reset)
  int32_t transactionsAtReset = 0; // `transactions` at the last TRANSACTIONS reset
  int32_t clients = 0;             // transactions in progress
  int32_t peakClients = 0;         // highest `clients` since the last PEAK reset
  int32_t errors = 0;              // errors in responding
  int32_t limits = 0;              // limits exceeded
  int32_t bytesSentMillions = 0;   // bytes sent = millions x 1000000 + units
  int32_t bytesSentUnits = 0;      //   units always 0 to 999999
  int32_t bytesReadMillions = 0;   // bytes received, same form
  int32_t bytesReadUnits = 0;      //
  int32_t responseTimes[100] = {}; // ring of recent response times, ms
  int32_t readWaitTimes[100] = {}; // read-wait times of the same responses, ms
  int32_t responseIndex = 0;       // ring slot the next sample takes (0 to 99)
  int32_t responseCount = 0;       // samples since the last RESPONSE reset
  time_t lastStart = 0;            // when the server started
  time_t lastReset = 0;            // when ALL was last reset (start time until then)
  time_t lastAccept = 0;           // when the last connection was accepted
  time_t lastIdle = 0;             // when `clients` last fell to zero
};

// One node of the filter list, newest first. Older nodes stay alive while running
// transactions hold their `path` (TRANSDATA::filterName); they are freed only when
// no transaction is live.
struct FilterRecord {
  FilterRecord *next = nullptr; // older filter
  char *path = nullptr;         // owned: full path (working directory + '/' + name)
};

struct ServerState {
  // Start-up switches.
  Flag diag = 0;          // DIAG: diagnostic tracing
  Flag diag2 = 0;         // DIAG2: more diagnostic tracing
  Flag diagMsg = 0;       // DIAGMSG
  Flag test = 0;          // TEST
  Flag trace = 0;         // TRACE
  Flag reuse = 0;         // REUSE: bind with SO_REUSEADDR
  Flag quietFail = 0;     // QUIETFAIL
  Flag httpMode = 0;      // 1 HTTP server, 0 Gopher server
  Flag protocolGiven = 0; // HTTP or GOPHER was named on the command line
  Flag console = 0;       // CONSOLE: run without the window
  int port = 0;           // 1 to 65535

  // Switches persisted with the settings although they live here.
  Flag auditSelect = 0; // audit category S
  Flag sounds = 0;      // sounds on connections
  Flag fastFile = 0;    // replay cached FILE commands
  Flag fastFilter = 0;  // run the filter after a replayed FILE command as well
  Flag hidden = 0;      // window minimised (not persisted)

  // Identity and handles.
  int processId = 0;           // for halting a filter
  int runThreadId = 0;         // Run thread
  int watchdogThreadId = 0;    // Watchdog thread
  unsigned maxFileHandles = 0; // the process's current file-handle limit

  // Run control.
  Flag stopRequested = 0;         // the server is closing
  Flag failed = 0;                // a failure has been reported (acted on once)
  int exitCode = 0;               // 0, 1 after CLOSE, 8 after a failure
  Flag socketsExhausted = 0;      // the listener ran out of sockets
  Flag waitingForTcpip = 0;       // the Run thread waits for the network
  int listenSocket = 0;           // 0 when none
  int startWaitStep = 0;          // listener start-wait pacing
  unsigned startWaitDeadline = 0; // listener start-wait deadline
  Flag settingsChanged = 0;       // settings changed; the watchdog saves them
  Flag archiveRunning = 0;        // the Archive thread is moving the audit file

  // Time.
  Flag gmtSet = 0;             // a time zone is known, so GMT is available
  int gmtOffset = 0;           // seconds: local time minus GMT (0 when !gmtSet)

  // Lists.
  FilterRecord *currentFilter = nullptr; // newest filter record
  WatchRecord *watchList = nullptr;      // registered transactions (watchMutex)

  StatisticsCounters counters; // Statistics (updated under stateLock)
};

extern ServerSettings settings;
extern ServerState state;

// The one process-wide lock for counters, the client count, the filter list,
// settings stores and the transactions' halt fields.
extern std::mutex stateLock;

// The calling thread's transaction, or null on a thread that never set one.
TRANSDATA *currentTransaction() noexcept;
void setCurrentTransaction(TRANSDATA *t) noexcept;
