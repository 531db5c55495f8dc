// The notifications that other threads send to the operator's front end (the
// control window or the console). Any thread may call these; none of them waits.
// The front end installs its handler once at start-up with `setFrontEnd`; until it
// does, every notification is dropped.
#pragma once

#include <csignal>
#include <cstdint>

enum UserMessage : int {
  UM_INIT_WINDOW = 4106,    // the window itself at the end of creation
  UM_ALERT = 4107,          // reportFailure: mp1 points at the failure text
  UM_REFRESH = 4108,        // repaint (mp1 1 when from the refresh timer)
  UM_CONNECTION = 4110,     // mp1: +1 a Response thread started, -1 one ended
  UM_ARCHIVE_DONE = 4111,   // the archive move succeeded
  UM_ARCHIVE_FAILED = 4112, // the archive move failed
  UM_SAVE_SETTINGS = 4114,  // save the settings
  UM_CLOSE_REQUEST = 4118,  // the filter's CLOSE command
  UM_MENU_BAR = 4119,       // mp1: new value of menuBar
  UM_HIDE = 4120,           // mp1: new value of hidden
  UM_ABOUT = 5008,          // the about box
};

// Receives each posted message. Runs on the posting thread: it must only queue.
using FrontEndHandler = void (*)(int message, intptr_t mp1) noexcept;

void setFrontEnd(FrontEndHandler handler) noexcept;

// The signals through which the operator drives a front end (SIGINT, SIGTERM and
// SIGHUP close, SIGUSR1 archives): main blocks them in every thread and the front end
// reads them from a signal descriptor.
[[nodiscard]] sigset_t operatorSignals() noexcept;
// True once a front end has installed its handler (until then posts are dropped).
[[nodiscard]] bool frontEndInstalled() noexcept;

void postMessage(int message, intptr_t mp1) noexcept;
void postToWindow(int message) noexcept;
// delta != 0 posts UM_CONNECTION with the delta; 0 posts UM_REFRESH.
void notifyConnection(int delta) noexcept;
void requestClose() noexcept;
void requestHidden(int flag) noexcept;
void requestMenuBar(int flag) noexcept;
