// The orderly close that every front end carries out, whether the operator closes
// the window (or signals the console), a failure closes the server, or the filter's
// CLOSE command asks for it:
//
//   1. `stopRequested` is set, so the Run thread accepts no more connections; a close
//      asked for by the filter also sets `exitCode` to 1.
//   2. Unless a failure was reported, the close is delayed while clients are active
//      (other than the one transaction that asked for it) or the audit file is being
//      archived: the front end shows "Kestrum close delayed because ...", which ends
//      when the last client ends or when the operator insists (Enter).
//   3. Once per run: the byte totals and "I %d Close%s" go to the audit file, which is
//      then closed. A close asked for by the filter writes them only once its own
//      transaction has ended, so that none of its audit lines are lost.
//   4. The window placement and the settings are saved (each writes only changes).
//   5. The front end's loop ends; for the filter's close, once its transaction ended.
//
// Main thread only. The front end supplies what differs between a window and a
// console through `CloseHost`.
#pragma once

class CloseHost {
public:
  virtual ~CloseHost() = default;
  // Shows the delayed-close notice (`text` as built by `closeDelayText`) and lets the
  // loop run on; the operator's "close now" comes back through `insistNow`.
  virtual void showCloseDelay(const char *text) noexcept = 0;
  // Takes the notice away again (the wait is over); no `insistNow` follows.
  virtual void dismissCloseDelay() noexcept = 0;
  // Saves the window's position, size, state and colour (nothing in console mode).
  virtual void savePlacement() noexcept = 0;
  // Ends the front end's loop.
  virtual void endLoop() noexcept = 0;
};

// "Kestrum close delayed because <reason>.\n\nSelect 'Enter' to close immediately.\n"
// with the reason for `clients` active (else the archive in progress). `buffer` holds
// at least 160 bytes; returns it.
char *closeDelayText(int clients, char *buffer) noexcept;

class CloseSequence {
public:
  explicit CloseSequence(CloseHost &host) noexcept : host_(host) {}

  // The operator's or a failure's close (`isRequest` false), or the filter's CLOSE
  // command (`isRequest` true).
  void begin(bool isRequest) noexcept;
  // The operator will not wait (Enter in the notice, or a second close): finish now.
  void insistNow() noexcept;
  // The closing check of every refresh: once stopping and no client or archive is
  // left, finish a delayed close or end the loop.
  void closingCheck() noexcept;
  // Step 3 alone, once; the front end calls it after its loop too, for a close whose
  // lines were left for the requesting transaction.
  void auditClosingLines() noexcept;

  [[nodiscard]] bool delayed() const noexcept { return delayed_; }
  [[nodiscard]] bool audited() const noexcept { return audited_; }

private:
  void finish(bool isRequest) noexcept;

  CloseHost &host_;
  bool delayed_ = false;   // the close waits for clients or the archive
  bool isRequest_ = false; // a close was asked for by the filter's CLOSE command
  bool audited_ = false;   // the closing audit lines have been written
};
