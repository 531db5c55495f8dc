#include "ui/console/console_front_end.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "audit/audit_archive.h"
#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "ui/close_sequence.h"
#include "ui/status_display.h"

namespace {

constexpr int kRedrawMs = 150;    // least time between two status redraws
constexpr int kClosePollMs = 313; // closing check while a close waits for clients
constexpr int kCoalesceMs = 20;   // least time between two wake-ups for client counts

// The notification queue: filled by any thread, emptied by the main thread. No other
// lock is taken under `queueMutex` (lock order: core/server_state.h).
std::mutex queueMutex;
std::deque<std::pair<int, intptr_t>> queue;
int queueFd = -1;

// UM_CONNECTION and UM_REFRESH, two for every transaction, are not queued one by one:
// their deltas add up in `pendingClients`, and only the first after the main thread
// re-armed `wakeArmed` wakes it. Outside a close the main thread re-arms at most
// every kCoalesceMs, so under load one wake-up carries the notices of many
// transactions; the status line is redrawn at most every kRedrawMs anyway.
std::atomic<int> pendingClients{0};
std::atomic<bool> countsPending{false};
std::atomic<bool> wakeArmed{true};

// Main thread only.
int terminal = -1;        // the operator's terminal for the status line, or -1
int keyboard = -1;        // the terminal's keyboard, or -1
int signals = -1;         // signalfd of SIGINT, SIGTERM, SIGHUP, SIGUSR1
int windowClients = 0;    // clients as counted from UM_CONNECTION
bool quit = false;        // the loop ends
bool statusDirty = true;  // the status line needs a redraw
timespec lastRedraw{};    // when the status line was last drawn
bool statusShown = false; // a status line is on the terminal
timespec disarmedAt{};    // when the count wake-up was last taken (wakeArmed false)

void wakeMainThread() noexcept {
  uint64_t one = 1;
  ssize_t written = write(queueFd, &one, sizeof one);
  (void)written;
}

void queueHandler(int message, intptr_t mp1) noexcept {
  if (message == UM_CONNECTION || message == UM_REFRESH) {
    if (message == UM_CONNECTION)
      pendingClients.fetch_add(static_cast<int>(mp1), std::memory_order_relaxed);
    countsPending.store(true, std::memory_order_release);
    if (wakeArmed.exchange(false, std::memory_order_acq_rel))
      wakeMainThread();
    return;
  }
  bool wasEmpty = false;
  try {
    std::lock_guard<std::mutex> lock(queueMutex);
    wasEmpty = queue.empty();
    queue.emplace_back(message, mp1);
  } catch (const std::bad_alloc &) {
    return;
  }
  // The main thread empties the whole queue on each wake-up, so only the first
  // message of a batch needs to wake it.
  if (!wasEmpty)
    return;
  wakeMainThread();
}

int msSince(const timespec &then) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - then.tv_sec) * 1000 +
                          (now.tv_nsec - then.tv_nsec) / 1000000);
}

// Removes the status line so that a message can be printed on a clean line.
void clearStatusLine() noexcept {
  if (statusShown && terminal >= 0) {
    static const char kClear[] = "\r\x1b[K";
    ssize_t written = write(terminal, kClear, sizeof kClear - 1);
    (void)written;
    statusShown = false;
    statusDirty = true;
  }
}

void drawStatusLine() noexcept {
  if (terminal < 0)
    return;
  std::array<std::string, 3> lines;
  try {
    lines = consoleStatusTexts();
  } catch (...) {
    return; // no memory for the texts: the next redraw tries again
  }
  winsize size{};
  int width = 80;
  if (ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    width = size.ws_col;
  char text[400];
  int n = snprintf(text, sizeof text, "%s | %s", lines[0].c_str(), lines[1].c_str());
  if (n >= width)
    text[width - 1] = '\0';
  char out[420];
  int length = snprintf(out, sizeof out, "\r%s\x1b[K", text);
  ssize_t written = write(terminal, out, static_cast<size_t>(length));
  (void)written;
  statusShown = true;
  statusDirty = false;
  clock_gettime(CLOCK_MONOTONIC, &lastRedraw);
}

// What the close sequence needs from the console: the notice goes to standard
// error, and there is no window placement to save.
class ConsoleCloseHost final : public CloseHost {
public:
  void showCloseDelay(const char *text) noexcept override {
    clearStatusLine();
    fputs(text, stderr);
    fflush(stderr);
  }
  void dismissCloseDelay() noexcept override {}
  void savePlacement() noexcept override {}
  void endLoop() noexcept override { quit = true; }
};
ConsoleCloseHost closeHost;
CloseSequence closeSequence(closeHost);

// The window's close (`isRequest` false: the operator or a failure) or the filter's
// CLOSE command (`isRequest` true); a second close while one waits ends it at once.
void beginClose(bool isRequest) noexcept {
  if (closeSequence.delayed() && !isRequest)
    closeSequence.insistNow();
  else
    closeSequence.begin(isRequest);
}

void showAlert(const char *text) noexcept {
  if (state.diag || state.quietFail)
    diagPrint("Alert: %s\n", text);
  if (!state.quietFail) {
    clearStatusLine();
    fprintf(stderr, "Sorry, unable to continue.  [%s.]\n", text);
    fflush(stderr);
  }
  closeSequence.begin(false);
}

void handleMessage(int message, intptr_t mp1) noexcept {
  switch (message) {
  case UM_ALERT:
    showAlert(mp1 != 0 ? reinterpret_cast<const char *>(mp1) : failureMessage());
    break;
  case UM_CONNECTION:
    windowClients += static_cast<int>(mp1);
    statusDirty = true;
    closeSequence.closingCheck();
    break;
  case UM_REFRESH:
    statusDirty = true;
    closeSequence.closingCheck();
    break;
  case UM_ARCHIVE_FAILED:
    clearStatusLine();
    fprintf(stderr, "%s: %s\n", "Kestrum archive file in use",
            "Sorry, could not copy to archive.  Try again later?");
    fflush(stderr);
    statusDirty = true;
    break;
  case UM_ARCHIVE_DONE:
    statusDirty = true;
    break;
  case UM_SAVE_SETTINGS:
    saveSettings();
    break;
  case UM_CLOSE_REQUEST:
    closeSequence.begin(true);
    break;
  case UM_MENU_BAR:
    settings.menuBar = mp1 != 0 ? 1 : 0;
    break;
  default:
    break;
  }
}

// Takes the client counts noted since the last time, as one UM_CONNECTION.
void takePendingCounts() noexcept {
  if (!countsPending.exchange(false, std::memory_order_acq_rel))
    return;
  handleMessage(UM_CONNECTION, pendingClients.exchange(0, std::memory_order_relaxed));
}

// Lets the next count notice wake the main thread again: at once while the server
// closes (the close waits for the last client), else kCoalesceMs after the last
// wake-up. Counts noted while the wake-up was taken are handled here.
void rearmCountWake() noexcept {
  if (wakeArmed.load(std::memory_order_relaxed))
    return;
  if (!state.stopRequested && msSince(disarmedAt) < kCoalesceMs)
    return;
  wakeArmed.store(true, std::memory_order_seq_cst);
  takePendingCounts();
}

void drainQueue() noexcept {
  uint64_t count = 0;
  ssize_t got = read(queueFd, &count, sizeof count);
  (void)got;
  if (countsPending.load(std::memory_order_acquire)) {
    clock_gettime(CLOCK_MONOTONIC, &disarmedAt);
    takePendingCounts();
  }
  for (;;) {
    std::pair<int, intptr_t> item;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (queue.empty())
        return;
      item = queue.front();
      queue.pop_front();
    }
    handleMessage(item.first, item.second);
  }
}

void handleSignal(int signalNumber) noexcept {
  switch (signalNumber) {
  case SIGINT:
  case SIGTERM:
  case SIGHUP:
    beginClose(false);
    break;
  case SIGUSR1:
    if (!state.archiveRunning && !state.stopRequested && startArchiveThread() != 0)
      reportFailure("Unable to start Archive thread");
    break;
  default:
    break;
  }
}

void drainSignals() noexcept {
  signalfd_siginfo info{};
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    handleSignal(static_cast<int>(info.ssi_signo));
}

// A line typed while the close waits: Enter closes at once.
void readKeyboard() noexcept {
  char buffer[256];
  ssize_t n = read(keyboard, buffer, sizeof buffer);
  if (n <= 0) {
    keyboard = -1; // end of input: stop watching it
    return;
  }
  if (closeSequence.delayed() && memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr)
    closeSequence.insistNow();
}

int pollTimeout() noexcept {
  int timeout = -1;
  if (terminal >= 0 && statusDirty) {
    int left = kRedrawMs - msSince(lastRedraw);
    timeout = left > 0 ? left : 0;
  }
  if (state.stopRequested && (timeout < 0 || timeout > kClosePollMs))
    timeout = kClosePollMs;
  if (!wakeArmed.load(std::memory_order_relaxed)) {
    int left = state.stopRequested ? 0 : kCoalesceMs - msSince(disarmedAt);
    if (left < 0)
      left = 0;
    if (timeout < 0 || timeout > left)
      timeout = left;
  }
  return timeout;
}

} // namespace

void installConsoleFrontEnd(int terminalFd, int keyboardFd) noexcept {
  terminal = terminalFd >= 0 && isatty(terminalFd) ? terminalFd : -1;
  keyboard = keyboardFd >= 0 && isatty(keyboardFd) ? keyboardFd : -1;
  queueFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const sigset_t set = operatorSignals();
  signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  setFrontEnd(queueHandler);
}

int runConsoleFrontEnd() noexcept {
  while (!quit) {
    pollfd fds[3] = {{queueFd, POLLIN, 0}, {signals, POLLIN, 0}, {-1, POLLIN, 0}};
    if (closeSequence.delayed() && keyboard >= 0)
      fds[2].fd = keyboard;
    int n = poll(fds, 3, pollTimeout());
    if (n < 0 && errno != EINTR)
      break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0)
      drainSignals();
    if (n > 0 && (fds[0].revents & POLLIN) != 0)
      drainQueue();
    if (n > 0 && fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0)
      readKeyboard();
    rearmCountWake();
    if (state.stopRequested)
      closeSequence.closingCheck();
    if (!quit && terminal >= 0 && statusDirty && msSince(lastRedraw) >= kRedrawMs)
      drawStatusLine();
  }
  closeSequence.auditClosingLines();
  if (statusShown && terminal >= 0) {
    ssize_t written = write(terminal, "\n", 1);
    (void)written;
  }
  if (state.failed)
    return 8;
  return state.exitCode;
}

std::array<std::string, 3> consoleStatusTexts() {
  StatusTexts texts;
  buildStatusTexts(takeStatusSnapshot(), texts);
  return {std::string(texts.left[0]) + texts.right[0], std::string(texts.left[1]) + texts.right[1],
          std::string(texts.left[2]) + "   " + texts.right[2]};
}
