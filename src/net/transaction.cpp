#include "net/transaction.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "net/net_io.h"
#include "net/watchdog.h"

namespace {

// Wakes a Run thread that waits in `waitForFreeSlot`, which takes `stateLock` under
// it (lock order: core/server_state.h).
std::mutex slotMutex;
std::condition_variable slotFreed;

void clientSlotFreed() noexcept {
  { std::lock_guard<std::mutex> lock(slotMutex); }
  slotFreed.notify_one();
}

constexpr int kHeaderLineMax = 500; // characters of one request header line
constexpr int kDrainWaitMs = 200;   // how long completion waits for an unread header
const char kGopherTerminator[] = ".\r\n";

// Stores one header line: a line that starts with a blank or a TAB continues the
// last one (its first character becomes a blank), any other is a new line.
void storeHeaderLine(TRANSDATA *t, char *line, int length) {
  if ((line[0] == ' ' || line[0] == '\t') && !t->headerLines.empty()) {
    line[0] = ' ';
    t->headerLines.back().append(line, static_cast<size_t>(length));
    return;
  }
  t->headerLines.emplace_back(line, static_cast<size_t>(length));
}

// Counts `length` more bytes of the request (a line end counts 2) and halts the
// transaction when they pass limitHeader.
int countRequestBytes(TRANSDATA *t, int length, bool lineEnded) noexcept {
  t->requestBytes += static_cast<unsigned>(length) + (lineEnded ? 2u : 0u);
  if (t->requestBytes <= static_cast<unsigned>(settings.limitHeader))
    return 0;
  haltTransaction(t, limit_kind::kHeader, settings.limitHeader / 1000);
  return net_rc::kHeaderLimit;
}

// Discards what is left of a header line longer than kHeaderLineMax, so that its
// rest is never taken for a line of its own; the bytes still count toward the limit.
int skipRestOfLine(TRANSDATA *t) noexcept {
  for (;;) {
    bool ended = false;
    int skipped = netSkipLine(t, kHeaderLineMax, ended);
    if (skipped < 0)
      return skipped;
    if (int rc = countRequestBytes(t, skipped, false); rc != 0)
      return rc;
    if (ended)
      return 0;
  }
}

} // namespace

int reportError(const TRANSDATA *t, const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int rc = reportErrorV(t != nullptr ? t->transaction : 0, format, arguments);
  va_end(arguments);
  return rc;
}

void waitForFreeSlot(int ms) noexcept {
  std::unique_lock<std::mutex> lock(slotMutex);
  slotFreed.wait_for(lock, std::chrono::milliseconds(ms), [] {
    std::lock_guard<std::mutex> stateGuard(stateLock);
    return state.counters.clients < settings.limitClients || state.stopRequested;
  });
}

int readHeader(TRANSDATA *t, int discard) noexcept {
  if (t->headerRead)
    return 0;
  t->headerRead = 1;
  if (!t->fullRequest)
    return 0;
  char line[kHeaderLineMax + 1];
  for (;;) {
    int length = netReadLine(t, line, kHeaderLineMax);
    if (length < 0)
      return length;
    if (length == 0)
      return 0;
    if (int rc = countRequestBytes(t, length, true); rc != 0)
      return rc;
    if (length == kHeaderLineMax) {
      if (int rc = skipRestOfLine(t); rc != 0)
        return rc;
    }
    if (discard)
      continue;
    try {
      storeHeaderLine(t, line, length);
    } catch (...) {
      reportError(t, "Out of memory for header");
      return net_rc::kNoMemory;
    }
  }
}

const char *findHeaderField(const TRANSDATA *t, const char *name, int n) noexcept {
  if (!t->headerRead || name == nullptr)
    return nullptr;
  size_t nameLength = strlen(name);
  if (nameLength > 0 && name[nameLength - 1] == ':')
    --nameLength;
  if (nameLength == 0)
    return nullptr;
  const char *found = nullptr;
  int matches = 0;
  for (const std::string &line : t->headerLines) {
    if (line.size() <= nameLength || line[nameLength] != ':' ||
        strncasecmp(line.c_str(), name, nameLength) != 0)
      continue;
    found = line.c_str() + nameLength + 1;
    if (++matches == n)
      break;
  }
  if (found == nullptr || (n > 0 && matches != n))
    return nullptr;
  while (*found == ' ')
    ++found;
  return found;
}

int completeResponse(TRANSDATA *t, const char *what, const char *name,
                     const char *suffix) noexcept {
  int failure = 0;
  if (!state.httpMode && t->textMode && !t->noBody)
    failure = netWrite(t, kGopherTerminator, sizeof kGopherTerminator - 1);
  // Only a full request has a header to drain; waiting for one otherwise would
  // only delay the close.
  // A client that is gone by then has had its whole answer, which the C line
  // records: the drain does not add an N line for it as well.
  if (!t->headerRead && t->fullRequest && netWaitInput(t, kDrainWaitMs)) {
    if (what != nullptr)
      t->connectionEndAudited = 1;
    (void)readHeader(t, 1);
  }
  netClose(t);
  if (settings.auditComplete && what != nullptr) {
    const auto response = formatSeconds(t->responseMs);
    const auto sending = formatSeconds(elapsedMs(t) - t->responseMs);
    if (name != nullptr)
      auditWriteLater("C %d %s Sent %s \"%s\"%s [%u bytes in %ss]", t->transaction,
                      response.c_str(), what, name, suffix != nullptr ? suffix : "",
                      t->bytesSent.load(), sending.c_str());
    else
      auditWriteLater("C %d %s Sent %s [%u bytes in %ss]", t->transaction, response.c_str(), what,
                      t->bytesSent.load(), sending.c_str());
  }
  t->completed = 1;
  return failure;
}

void endTransaction(std::unique_ptr<TRANSDATA> owned) noexcept {
  TRANSDATA *t = owned.get();
  if (!t->completed)
    (void)completeResponse(t, nullptr, nullptr, nullptr);
  watchTransaction(t, 0);
  // The L line is written before the client count drops, so that a server that
  // closes as soon as it is empty still records it. A transaction the watchdog cut
  // off has had its L line already; unregistering (under `watchMutex`) made that
  // visible here.
  if (t->halted && !t->limitAudited) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      ++state.counters.limits;
    }
    auditHaltLine(t->transaction, t->limitKind.load(), t->limitValue.load());
  }
  // A C line left to a later write is passed on by the caller once the client slot
  // is free, so a moment's wait for the disk does not hold clients out; but while the
  // disk has fallen behind, this transaction waits for its line first, and the
  // listener then takes the disk's pace.
  if (auditUnsettled() && auditFallingBehind())
    (void)auditSettle();
  {
    std::lock_guard<std::mutex> lock(stateLock);
    --state.counters.clients;
    if (t->responseStarted && !t->halted)
      recordResponseSample(state.counters, t->responseMs, t->readWaitAtResponse);
    if (state.counters.clients == 0)
      state.counters.lastIdle = time(nullptr);
  }
  clientSlotFreed();
  owned.reset();
  setCurrentTransaction(nullptr);
  notifyConnection(-1);
}
