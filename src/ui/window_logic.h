// The control window's behaviour, apart from any toolkit: what each notification of
// the other threads does (repaints, tones, menu changes, alerts, the close), what
// each menu command does, and how the window is first shown. The toolkit's window
// forwards its events here and does what `WindowHost` asks; it never decides.
//
// Main thread only. Other threads reach the window by posting (core/front_end.h);
// the toolkit delivers each posted message to `handleMessage` on the main thread.
//
// DESIGN: a burst of connections must not become a burst of repaints. While the
// window counts live connections, a refresh starts a one-shot 150 ms timer (or is
// absorbed by the one pending), and the timer's refresh repaints only when the
// window's own count has caught up with the shared `clients` count (or is at most 1).
// Connection deltas from different threads may arrive out of order, so the window's
// count may briefly be negative or differ from `clients`.
#pragma once

#include <cstdint>

#include "audit/audit_archive.h"
#include "core/settings_file.h"
#include "ui/close_sequence.h"
#include "ui/window_geometry.h"

// The window's own close message (its close button, Ctrl+Alt+F3, a signal, or the
// end of a failure alert); posted like the other messages.
inline constexpr int kCloseMessage = 0x0029;

// Menu item and command ids.
enum WindowCommand : int {
  kCommandActions = 100,           // the "~Actions" sub-menu
  kCommandResetAll = 111,          // "~Reset all counts"
  kCommandResetPeak = 112,         // "Reset ~peak indicator"
  kCommandResetBytes = 113,        // "Reset ~byte counts"
  kCommandResetResponse = 114,     // "Reset re~sponse times"
  kCommandResetTransactions = 115, // "Reset ~transaction count"
  kCommandResetErrors = 116,       // "Reset ~error count"
  kCommandResetLimits = 117,       // "Reset ~limits count"
  kCommandMoveAudit = 121,         // "~Move audit to archive"
  kCommandClose = 131,             // the accelerator Ctrl+Alt+F3
  kCommandOptions = 150,           // "~Options" / "~Options notebook"
  kCommandAbout = 912,             // "~Help" / "~Help about Kestrum"
};

inline constexpr int kRefreshMs = 150; // the refresh timer's one shot

// One menu entry: its id and its text, a '~' before the mnemonic letter. An id of 0
// is a separator.
struct MenuEntry {
  int id;
  const char *text;
};
// The "~Actions" sub-menu, in order (the same in the action bar and the pop-up menu).
extern const MenuEntry kActionsMenu[9];

// The about box: "Help about %s %s  [%d-bit]" and its text.
void aboutCaption(char *buffer, int size) noexcept;
extern const char *const kAboutText;

// What the window logic asks of the toolkit. All on the main thread; none blocks
// (message boxes are shown and answered later).
class WindowHost {
public:
  virtual ~WindowHost() = default;
  // Posts a message to the window itself, to be handled after those already queued.
  virtual void post(int message, intptr_t mp1) noexcept = 0;
  virtual void startRefreshTimer(int ms) noexcept = 0;
  virtual void stopRefreshTimer() noexcept = 0;
  // Invalidates the whole client area, so that it is painted again.
  virtual void repaint() noexcept = 0;
  // Ends the window's message loop (and with it any box still shown).
  virtual void endLoop() noexcept = 0;
  // Sounds `hz` for `ms` milliseconds without waiting for it.
  virtual void playTone(int hz, int ms) noexcept = 0;
  virtual void setTitle(const char *title) noexcept = 0;
  // Places the frame as `placement` says and shows it as `show` says.
  virtual void showFrame(const WindowPlacement &placement, const InitialShow &show) noexcept = 0;
  [[nodiscard]] virtual FramePosition framePosition() noexcept = 0;
  // Enables or disables the item `id` wherever it appears.
  virtual void setMenuItemEnabled(int id, bool enabled) noexcept = 0;
  [[nodiscard]] virtual bool menuBarShown() noexcept = 0;
  virtual void setMenuBarShown(bool shown) noexcept = 0;
  // Minimises, or restores and activates, the frame.
  virtual void setMinimised(bool minimised) noexcept = 0;
  // The delayed-close notice: "Exit Kestrum" with `text` and an Enter button; when
  // the operator answers, the host calls `WindowLogic::closeNoticeAnswered`.
  virtual void showCloseDelay(const char *text) noexcept = 0;
  virtual void dismissCloseDelay() noexcept = 0;
  // The failure alert (the window is made active first); when the operator answers,
  // the host calls `WindowLogic::alertAnswered`.
  virtual void showAlert(const char *title, const char *text) noexcept = 0;
  // A warning box with a Cancel button, and an information box with OK.
  virtual void showWarning(const char *title, const char *text) noexcept = 0;
  virtual void showInformation(const char *title, const char *text) noexcept = 0;
  // Opens the options (or brings them forward when they are open).
  virtual void openOptions() noexcept = 0;
};

class WindowLogic final : private CloseHost {
public:
  explicit WindowLogic(WindowHost &host) noexcept : host_(host), close_(*this) {}

  // A posted message: one of the UM_ messages or kCloseMessage.
  void handleMessage(int message, intptr_t mp1) noexcept;
  // A menu or accelerator command.
  void command(int id) noexcept;
  // The refresh timer fired.
  void timerFired() noexcept;
  // The frame was minimised (true) or restored or maximised (false).
  void frameMinimised(bool minimised) noexcept;
  // A colour (0x00RRGGBB; anything larger is refused) was dropped on the window.
  void colourDropped(uint32_t rgb) noexcept;
  // The operator answered the failure alert, or the delayed-close notice.
  void alertAnswered() noexcept;
  void closeNoticeAnswered() noexcept;

  // What a signal asks: SIGINT, SIGTERM or SIGHUP close (a second one while the
  // close waits closes at once), SIGUSR1 moves the audit file to the archive.
  void closeSignal() noexcept;
  void archiveSignal() noexcept;

  [[nodiscard]] int windowClients() const noexcept { return windowClients_; }
  [[nodiscard]] bool refreshTimerRunning() const noexcept { return refreshTimerRunning_; }
  [[nodiscard]] CloseSequence &closeSequence() noexcept { return close_; }

  // Starts the Archive thread: 0, or non-zero when it could not start. Tests replace it.
  int (*startArchive)() noexcept = startArchiveThread;

private:
  void initWindow() noexcept;
  void refresh(bool fromTimer) noexcept;
  void connection(int delta) noexcept;
  void alert(const char *failure) noexcept;
  void menuBar(int flag) noexcept;

  // CloseHost.
  void showCloseDelay(const char *text) noexcept override;
  void dismissCloseDelay() noexcept override;
  void savePlacement() noexcept override;
  void endLoop() noexcept override;

  WindowHost &host_;
  CloseSequence close_;
  int windowClients_ = 0;            // live connections as counted from UM_CONNECTION
  bool refreshTimerRunning_ = false; // the refresh timer runs
};
