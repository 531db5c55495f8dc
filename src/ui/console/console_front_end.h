// The console front end: the operator's interface when Kestrum runs without its
// window. It receives every notification of the other threads through a queue, reads
// the process signals in one place, carries out the close sequence, shows failures on
// standard error and keeps a live status line on the terminal.
//
// `installConsoleFrontEnd` and `runConsoleFrontEnd` are main thread only; the handler
// they install may be called by any thread and only queues.
//
// DESIGN: other threads never wait on the front end: a notification is appended to a
// mutex-guarded queue and a wake-up descriptor is written. The main thread waits on
// that descriptor, a signal descriptor (SIGINT, SIGTERM, SIGHUP, SIGUSR1, blocked in
// every thread by main before any thread starts) and, while a close is delayed, the
// terminal, with a time-out that paces the status line (at most one redraw per
// 150 ms). Counters are copied under `stateLock` and drawn outside it.
#pragma once

#include <array>
#include <string>

// Installs the notification handler (call before anything can post). `terminalFd` is
// a descriptor of the operator's terminal for the status line (or -1), and
// `keyboardFd` one of its keyboard for "Enter closes at once" (or -1); both stay
// open for the life of the process.
void installConsoleFrontEnd(int terminalFd, int keyboardFd) noexcept;

// Runs the front end until the close sequence ends it. Returns the process exit code:
// 8 when a failure was reported, else `exitCode` (0, or 1 after the filter's CLOSE).
[[nodiscard]] int runConsoleFrontEnd() noexcept;

// The status texts of the main window for the current counters: line 1 ("No
// transactions   No clients"), line 2 (bytes sent and received), line 3 (times).
[[nodiscard]] std::array<std::string, 3> consoleStatusTexts();
