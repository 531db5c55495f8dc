/*
 * Turns the toolkit's events and the posted messages into requests on `WindowHost`, keeping only
 * its own connection count and whether the refresh timer runs. A connection message adjusts that
 * count, may sound a tone and posts a refresh; `refresh` either arms the one-shot timer or
 * repaints, and the timer's expiry posts a refresh flagged as coming from it. The close is handed
 * to `CloseSequence`, which reaches the host through the `CloseHost` overrides. Moving the audit
 * disables its menu item until a done or failed message enables it again.
 */
#include "ui/window_logic.h"

#include <cstdio>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "audit/statistics.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/startup.h"
#include "ui/tones.h"

// Nine entries, the second a separator; they are shown in this order.
const MenuEntry kActionsMenu[9] = {
    {kCommandMoveAudit, "~Move audit to archive"},
    {0, ""},
    {kCommandResetAll, "~Reset all counts"},
    {kCommandResetErrors, "Reset ~error count"},
    {kCommandResetLimits, "Reset ~limits count"},
    {kCommandResetTransactions, "Reset ~transaction count"},
    {kCommandResetBytes, "Reset ~byte counts"},
    {kCommandResetPeak, "Reset ~peak indicator"},
    {kCommandResetResponse, "Reset re~sponse times"},
};

const char *const kAboutText =
    "This program runs a World-Wide Web or Gopher server, using a Rexx filter.\n\n"
    "Its options, the filter's commands and the sample filters are described in the "
    "README and the examples that come with it.\n\n"
    "Kestrum is provided as is, without warranty of any kind.";

namespace {

// The counter group each reset command resets.
struct ResetCommand {
  int id;
  const char *item;
};
// Each item word is passed to `resetCounter`; `command` searches this table before its switch, so
// a reset id never reaches the switch.
constexpr ResetCommand kResetCommands[] = {
    {kCommandResetAll, "ALL"},
    {kCommandResetPeak, "PEAK"},
    {kCommandResetBytes, "BYTES"},
    {kCommandResetResponse, "RESPONSE"},
    {kCommandResetTransactions, "TRANSACTIONS"},
    {kCommandResetErrors, "ERRORS"},
    {kCommandResetLimits, "LIMITS"},
};

// Read under `stateLock` for comparison with the window's own count in `refresh`.
int sharedClients() noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return state.counters.clients;
}

} // namespace

void aboutCaption(char *buffer, int size) noexcept {
  snprintf(buffer, static_cast<size_t>(size), "Help about %s %s  [%d-bit]", kProgramName,
           kProgramVersion, static_cast<int>(sizeof(void *) * 8));
}

void WindowLogic::handleMessage(int message, intptr_t mp1) noexcept {
  switch (message) {
  case UM_INIT_WINDOW:
    initWindow();
    break;
  case UM_ALERT:
    // A non-zero `mp1` carries the message text; 0 means the recorded failure message.
    alert(mp1 != 0 ? reinterpret_cast<const char *>(mp1) : failureMessage());
    break;
  case UM_REFRESH:
    refresh(mp1 != 0);
    break;
  case UM_CONNECTION:
    connection(static_cast<int>(mp1));
    break;
  case UM_ARCHIVE_FAILED:
    // Enables again the item that `command` disabled when the move started.
    host_.showWarning("Kestrum archive file in use",
                      "Sorry, could not copy to archive.  Try again later?");
    host_.setMenuItemEnabled(kCommandMoveAudit, true);
    break;
  case UM_ARCHIVE_DONE:
    host_.setMenuItemEnabled(kCommandMoveAudit, true);
    break;
  case UM_SAVE_SETTINGS:
    saveSettings();
    break;
  case UM_CLOSE_REQUEST:
    close_.begin(true);
    break;
  case UM_MENU_BAR:
    menuBar(static_cast<int>(mp1));
    break;
  // Acts only when the requested state differs from `hidden`, so a repeated request does nothing.
  case UM_HIDE:
    if ((mp1 != 0) != (state.hidden != 0))
      host_.setMinimised(mp1 != 0);
    break;
  case UM_ABOUT: {
    char caption[80];
    aboutCaption(caption, sizeof caption);
    host_.showInformation(caption, kAboutText);
    break;
  }
  case kCloseMessage:
    close_.begin(false);
    break;
  default:
    break;
  }
}

void WindowLogic::command(int id) noexcept {
  // Every reset command ends here, whatever `resetCounter` returns.
  for (const ResetCommand &reset : kResetCommands) {
    if (reset.id == id) {
      (void)resetCounter(reset.item, true);
      return;
    }
  }
  switch (id) {
  case kCommandMoveAudit:
    // Disabled first, so the menu cannot start a second move until UM_ARCHIVE_DONE or
    // UM_ARCHIVE_FAILED enables it again.
    host_.setMenuItemEnabled(kCommandMoveAudit, false);
    if (startArchive() != 0)
      reportFailure("Unable to start Archive thread");
    break;
  case kCommandClose:
    host_.post(kCloseMessage, 0);
    break;
  case kCommandOptions:
    host_.openOptions();
    break;
  case kCommandAbout:
    host_.post(UM_ABOUT, 0);
    break;
  default:
    break;
  }
}

void WindowLogic::timerFired() noexcept {
  // The timer is one-shot: it is stopped here, then a refresh flagged as coming from the timer is
  // posted.
  host_.stopRefreshTimer();
  host_.post(UM_REFRESH, 1);
}

void WindowLogic::frameMinimised(bool minimised) noexcept {
  state.hidden = minimised ? 1 : 0;
  if (!minimised)
    host_.repaint();
}

void WindowLogic::colourDropped(uint32_t rgb) noexcept {
  // Anything above 24 bits is refused.
  if (rgb > 0xFFFFFFu)
    return;
  // The colour is stored, repainted through a posted refresh, and saved at once with the frame's
  // current position.
  windowPlacement.backgroundColour = rgb;
  host_.post(UM_REFRESH, 0);
  savePlacement();
}

void WindowLogic::alertAnswered() noexcept {
  host_.post(kCloseMessage, 0);
}

void WindowLogic::closeNoticeAnswered() noexcept {
  close_.insistNow();
}

void WindowLogic::closeSignal() noexcept {
  // A signal while the close waits makes it close at once instead of starting the close again.
  if (close_.delayed())
    close_.insistNow();
  else
    host_.post(kCloseMessage, 0);
}

void WindowLogic::archiveSignal() noexcept {
  // Ignored while an archive runs or a stop is requested; otherwise acts like the menu item.
  if (state.archiveRunning == 0 && state.stopRequested == 0)
    command(kCommandMoveAudit);
}

// The title from the protocol, the port and (with DIAG) the version; then the frame
// at its place, minimised, maximised or restored as it was saved.
void WindowLogic::initWindow() noexcept {
  buildWindowTitle();
  host_.setTitle(settings.windowTitle);
  const InitialShow show = initialShow();
  if (state.diag != 0)
    diagPrint("Init pos: %d %d %d %d\n", windowPlacement.windowX, windowPlacement.windowY,
              windowPlacement.windowCx, windowPlacement.windowCy);
  host_.showFrame(windowPlacement, show);
}

// Repaints when there are no live connections, or from the timer once the counts agree. Example: a
// window count of 3 against a shared count of 5 repaints nothing. A count of -1 becomes a huge
// unsigned value and repaints only if the shared count is also -1.
void WindowLogic::refresh(bool fromTimer) noexcept {
  close_.closingCheck();
  // With no live connections, any pending timer is dropped and the repaint follows, since 0 passes
  // the at-most-1 test.
  if (windowClients_ == 0) {
    if (refreshTimerRunning_) {
      host_.stopRefreshTimer();
      refreshTimerRunning_ = false;
    }
  } else if (fromTimer) {
    // The one-shot timer has already fired, so it is only marked as stopped.
    refreshTimerRunning_ = false;
  } else {
    // A refresh posted from elsewhere while connections are live only arms the timer, or leaves an
    // armed one running, and returns without repainting.
    if (!refreshTimerRunning_) {
      host_.startRefreshTimer(kRefreshMs);
      refreshTimerRunning_ = true;
    }
    return;
  }
  // Compared without sign, so that a negative count does not count as caught up.
  if (windowClients_ == sharedClients() || static_cast<unsigned>(windowClients_) <= 1u)
    host_.repaint();
}

void WindowLogic::connection(int delta) noexcept {
  windowClients_ += delta;
  // The tone uses the count after the delta, so a first arrival (0 to 1) gives 415 Hz.
  const int hz = connectionTone(state.sounds != 0, settings.soundAll != 0, windowClients_, delta);
  if (hz != 0)
    host_.playTone(hz, kToneMs);
  host_.post(UM_REFRESH, 0);
}

void WindowLogic::alert(const char *failure) noexcept {
  char text[400];
  snprintf(text, sizeof text, "Sorry, unable to continue.  [%s.]", failure);
  // The failure is logged when diagnostics are on, and also when the alert is suppressed.
  if (state.diag != 0 || state.quietFail != 0)
    diagPrint("Alert: %s\n", failure);
  // With `quietFail` set, no box is shown and the close starts just as it does when the alert is
  // answered.
  if (state.quietFail != 0) {
    host_.post(kCloseMessage, 0);
    return;
  }
  host_.showAlert("Kestrum resource unavailable...", text);
}

void WindowLogic::menuBar(int flag) noexcept {
  const bool shown = flag != 0;
  if (shown != host_.menuBarShown())
    host_.setMenuBarShown(shown);
  // Recorded even when the bar already matched.
  settings.menuBar = shown ? 1 : 0;
}

void WindowLogic::showCloseDelay(const char *text) noexcept {
  host_.showCloseDelay(text);
}

void WindowLogic::dismissCloseDelay() noexcept {
  host_.dismissCloseDelay();
}

void WindowLogic::savePlacement() noexcept {
  saveWindowPlacement(host_.framePosition());
}

void WindowLogic::endLoop() noexcept {
  host_.endLoop();
}
