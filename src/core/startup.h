// Start-up: the command-line options, the texts derived from the port, the
// file-handle limit, and settling the filter and the data directory; also the small
// file-system routines that locate the filter and test a directory.
//
// What `main` calls, in this order (each before any other thread exists), after
// `startRequest` has answered --help and --version (a CHECK run goes as far as
// settling the filter, checks it and ends):
//   1. `installCoreHooks` (core_hooks.h), then `setTimeZone` and the counters' times.
//   2. `parseStartOptions(argc, argv)`: remember a non-zero result (bad option).
//   3. `deriveStartNames(startTime)`: startStamp, processId, serverPort, iniFileName,
//      iniApplication, serverSoftware.
//   4. `initFileHandles()`: reads the current limit, then `setFilesPerClient`.
//   5. Open the initialization file and load the saved values (settings_file.h:
//      `openProfile`, then `loadSettings`; the window also `loadWindowPlacement`).
//      A DATADIR or FILTER option already in `settings` takes precedence. A run
//      with a bad option skips this, so that it leaves the file alone.
//   6. `buildWindowTitle()` when the front end shows a title.
//   7. `settleFilterAndDataDir(badOptions, failText)`: on a non-zero result pass
//      `failText` to `reportFailure` and start no threads.
//
// `setFilesPerClient`, `fileInWorkingDirectory`, `isDirectory` and `newFilter` are
// also called later by SET and the options pages (any thread); `newFilter` changes
// the current filter and `filter` under `stateLock`. `setFailureAdvice` and
// `failureAdvice` may be called by any thread. The rest is main thread only.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/server_state.h"

// Longest file or directory name held in `filter` or `dataDir`.
inline constexpr int kMaxNameLength = 255;

// What the command line asks for as a whole.
enum class StartRequest {
  serve,   // run the server
  check,   // CHECK: parse the filter and end, serving nothing
  help,    // -h or --help: print the usage text and end
  version, // --version: print "Kestrum 2.40" and end
};

// Looks through the arguments (skipping the values of PORT, DATADIR and FILTER) for
// --help, -h, --version (the first of them decides) and CHECK.
[[nodiscard]] StartRequest startRequest(int argc, const char *const *argv) noexcept;

// The usage text (option words, environment, files, exit codes), and the version
// line "Kestrum 2.40".
void printUsage(FILE *out) noexcept;
void printVersion(FILE *out) noexcept;

// Examines the start-up options (PORT n, HTTP, GOPHER, DATADIR d, FILTER f,
// QUIETFAIL, DIAG, DIAG2, REUSE, TRACE, DIAGMSG, TEST, CONSOLE, CHECK; any case),
// tracing each with `diag`, then applies the port rules and the DIAG implications.
// Returns 0, or -1 when any option was bad (the caller reports the failure later).
[[nodiscard]] int parseStartOptions(int argc, const char *const *argv) noexcept;

// Why the first refused option of the latest `parseStartOptions` was refused, as one
// line naming the word ("Kestrum did not understand 'FOO' ..."); empty when none was.
[[nodiscard]] const char *refusedOptionText() noexcept;

// One line of advice that the console prints under the failure text, for a failure
// of start-up that the operator can put right (an option not understood, a port that
// needs privileges). Set it just before reporting the failure it explains; it is
// ignored once a failure has been reported, so it never explains another one.
void setFailureAdvice(const char *text) noexcept;
// The advice set for the reported failure, or empty.
[[nodiscard]] std::string failureAdvice() noexcept;

// Writes the texts that depend on the start time and the port, and `processId`.
void deriveStartNames(time_t startTime) noexcept;

// Reads the process's file-handle limit into `maxFileHandles`, then raises it for
// `limitFiles` per client. Returns the result of `setFilesPerClient`.
int initFileHandles() noexcept;

// Ensures (files + 1) x limitClients + 5 open files: raises the soft RLIMIT_NOFILE
// (never above the hard limit, never lowering it). 0, -1 bad value (1 to 100), or
// -2 the system refused; both failures are reported through `coreFailure`.
int setFilesPerClient(int files) noexcept;

// Builds the window title into `settings.windowTitle`: "Kestrum <version> [HTTP]"
// on the protocol's own port, else with ", port <n>" in the bracket; the version
// shows only with `diag`.
void buildWindowTitle() noexcept;

// Completes the filter name (default KeFilter, ".<port>" when it has no '.'), makes
// it the filter with `newFilter`, then sets and normalises the data directory.
// `badOptions` is the result of `parseStartOptions`. Returns 0, or -1 with the
// failure text in `failText` (at least 300 bytes): the invalid-parameter failure
// (with `refusedOptionText` as the failure advice), or the filter not found (then
// `filter` is emptied).
[[nodiscard]] int settleFilterAndDataDir(int badOptions, char *failText) noexcept;

// Turns every '\' into '/' and appends a final '/' when it fits (256-byte buffer).
void normaliseDataDir(char *dataDir) noexcept;

// The current directory (getcwd), or nothing when it fails or when `extra` more
// characters would not fit in the system's maximum path length.
std::optional<std::string> queryCurrentDirectory(int extra) noexcept;

// Full path of `name` in the working directory, or nothing: `name` must be a plain
// file name (not blank, no blank, '/', '\' or ':'), the path at most 255 characters,
// and the file must open for reading and not be a directory.
std::optional<std::string> findInWorkingDirectory(const char *name) noexcept;
[[nodiscard]] bool fileInWorkingDirectory(const char *name) noexcept;

// True when `path` is absolute and names an existing directory (one trailing '/'
// is ignored when the path is longer than 1).
[[nodiscard]] bool isDirectory(const char *path) noexcept;

// Makes `name` the filter: when found in the working directory, its full path
// becomes `state.currentFilter` and `filter` takes the name, both under `stateLock`.
// Returns true, or false when it was not found (nothing changed).
bool newFilter(const char *name) noexcept;

// The current filter's full path (null when there is none), taken under `stateLock`.
[[nodiscard]] std::shared_ptr<const std::string> currentFilterPath() noexcept;
