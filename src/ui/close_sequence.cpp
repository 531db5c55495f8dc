/*
 * Carries out the close across several main-thread calls. `begin` marks the stop and, unless a
 * failure was reported, either shows the notice once and waits for clients or the archive, or
 * finishes at once. `closingCheck` later finishes a delayed close, or ends the loop once nothing
 * is left, and `insistNow` cuts the wait short. `delayed_`, `isRequest_` and `audited_` carry the
 * state from one call to the next.
 */
#include "ui/close_sequence.h"

#include <cstdio>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "audit/statistics.h"
#include "core/server_state.h"
#include "core/settings_file.h"

namespace {

int liveClients() noexcept {
  // Other threads change the count, so it is read under `stateLock`.
  std::lock_guard<std::mutex> lock(stateLock);
  return state.counters.clients;
}

} // namespace

char *closeDelayText(int clients, char *buffer) noexcept {
  snprintf(buffer, 160, "%s %s.\n\n%s\n", "Kestrum close delayed because",
           clients > 0 ? "one or more clients are active"
                       : "\"Move audit to archive\" is in progress",
           "Select 'Enter' to close immediately.");
  return buffer;
}

void CloseSequence::begin(bool isRequest) noexcept {
  state.stopRequested = 1;
  // A nonzero exit code already set is kept; only 0 becomes 1.
  if (isRequest && state.exitCode == 0)
    state.exitCode = 1;
  // Once any close came from the filter, later calls treat the whole close as a request.
  isRequest_ = isRequest_ || isRequest;
  if (state.failed == 0) {
    const int clients = liveClients();
    // The one client left when the filter asks is the transaction asking.
    if (clients > 1 || (clients == 1 && !isRequest) || state.archiveRunning != 0) {
      if (!delayed_) {
        delayed_ = true;
        char text[160];
        host_.showCloseDelay(closeDelayText(clients, text));
      }
      return;
    }
  }
  finish(isRequest);
}

void CloseSequence::insistNow() noexcept {
  if (!delayed_)
    return;
  if (state.diag != 0)
    diagPrint("Close after message box\n");
  finish(isRequest_);
  if (isRequest_)
    host_.endLoop(); // the operator does not wait for the requesting transaction either
}

void CloseSequence::closingCheck() noexcept {
  if (state.stopRequested == 0 || liveClients() != 0 || state.archiveRunning != 0)
    return;
  if (delayed_) {
    host_.dismissCloseDelay();
    insistNow();
    return;
  }
  if (isRequest_)
    auditClosingLines();
  host_.savePlacement();
  saveSettings();
  if (state.failed == 0)
    host_.endLoop();
}

void CloseSequence::auditClosingLines() noexcept {
  if (audited_)
    return;
  audited_ = true;
  (void)resetCounter("bytes", false);
  if (settings.auditInfo != 0) {
    int errors = 0;
    int transactions = 0;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      errors = state.counters.errors;
      transactions = state.counters.transactions;
    }
    char suffix[40] = "";
    if (errors == 1)
      snprintf(suffix, sizeof suffix, " [One error]");
    else if (errors > 1)
      snprintf(suffix, sizeof suffix, " [%d errors]", errors);
    (void)auditWrite("I %d Close%s", transactions, suffix);
  }
  (void)auditClose();
}

void CloseSequence::finish(bool isRequest) noexcept {
  delayed_ = false;
  // A request whose transaction is still live leaves the audit lines to `closingCheck` or to the
  // front end's call after its loop.
  if (!isRequest || state.failed != 0 || liveClients() == 0)
    auditClosingLines();
  host_.savePlacement();
  saveSettings();
  if (!isRequest)
    host_.endLoop();
}
