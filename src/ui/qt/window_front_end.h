// The control window as Kestrum's front end: `main` asks whether it should run,
// installs its notification handler first thing, creates the window when the start-up
// options and names are known (the window's creation loads the saved settings), and
// runs it until the close sequence ends it.
//
// Main thread only, in this order:
//   1. `windowFrontEndWanted(argc, argv)`: a display is named and reachable and the
//      options do not say CONSOLE. Qt is not touched yet.
//   2. `installWindowFrontEnd()`: from now on notifications of any thread are kept
//      until the window exists, then posted to it in order.
//   3. `createControlWindow(argc, argv, useSettingsFile)`: creates the QApplication and the window,
//      opens Kestrum.ini (refusing to start, with a message box, when it cannot) and
//      loads the placement and settings. 0, or -1 when refused.
//   4. `runWindowFrontEnd()`: the event loop; returns the exit code.
//
// DESIGN: other threads never wait on the window. The installed handler posts a Qt
// event (QCoreApplication::postEvent takes a short internal lock only); before the
// window exists it appends to a small mutex-guarded list instead. SIGINT, SIGTERM,
// SIGHUP and SIGUSR1 (blocked in every thread by `main`) are read from a signal
// descriptor watched by the event loop: they close the window (a second one while the
// close waits closes at once) or move the audit file to the archive, as in console
// mode. The window and the application object live until the process exits, so a
// late post from another thread always has a receiver.
#pragma once

[[nodiscard]] bool windowFrontEndWanted(int argc, const char *const *argv) noexcept;
void installWindowFrontEnd() noexcept;
// With `useSettingsFile` false (a run refused for an invalid parameter) Kestrum.ini
// is neither opened nor written: the window takes its default place and colours.
[[nodiscard]] int createControlWindow(int &argc, char **argv, bool useSettingsFile) noexcept;
[[nodiscard]] int runWindowFrontEnd() noexcept;
