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

// The L line's ending for each limit kind.
const char *limitText(int kind) noexcept {
  switch (kind) {
  case -1:
    return " seconds inactive";
  case -2:
    return " seconds total";
  case -3:
    return "kB of header read";
  case -4:
    return "kB of body data requested";
  default:
    return "";
  }
}

// Joins a continuation line to the last header line: the result replaces it.
int continueHeaderLine(TRANSDATA *t, char *line, int length) noexcept {
  HeaderLine *previous = t->headerLast;
  line[0] = ' ';
  auto *joined = static_cast<HeaderLine *>(
      malloc(offsetof(HeaderLine, text) + static_cast<size_t>(previous->length + length) + 1));
  if (joined == nullptr)
    return -5;
  memcpy(joined->text, previous->text, static_cast<size_t>(previous->length));
  memcpy(joined->text + previous->length, line, static_cast<size_t>(length));
  joined->length = previous->length + length;
  joined->text[joined->length] = '\0';
  joined->prev = previous->prev;
  joined->next = nullptr;
  if (previous->prev != nullptr)
    previous->prev->next = joined;
  else
    t->headerFirst = joined;
  t->headerLast = joined;
  free(previous);
  return 0;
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

HeaderLine *newHeaderLine(const char *text, int length) noexcept {
  if (length < 0)
    return nullptr;
  auto *line = static_cast<HeaderLine *>(
      malloc(offsetof(HeaderLine, text) + static_cast<size_t>(length) + 1));
  if (line == nullptr)
    return nullptr;
  line->prev = line->next = nullptr;
  line->length = length;
  memcpy(line->text, text, static_cast<size_t>(length));
  line->text[length] = '\0';
  return line;
}

void appendHeaderLine(HeaderLine *&first, HeaderLine *&last, HeaderLine *line) noexcept {
  line->next = nullptr;
  line->prev = last;
  if (last != nullptr)
    last->next = line;
  else
    first = line;
  last = line;
}

void freeHeaderLines(HeaderLine *&first, HeaderLine *&last) noexcept {
  while (first != nullptr) {
    HeaderLine *next = first->next;
    free(first);
    first = next;
  }
  last = nullptr;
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
    t->requestBytes += static_cast<unsigned>(length) + 2;
    if (t->requestBytes > static_cast<unsigned>(settings.limitHeader)) {
      haltTransaction(t, -3, settings.limitHeader / 1000);
      return -3;
    }
    if (discard)
      continue;
    int rc = 0;
    if ((line[0] == ' ' || line[0] == '\t') && t->headerLast != nullptr) {
      rc = continueHeaderLine(t, line, length);
    } else {
      HeaderLine *node = newHeaderLine(line, length);
      if (node == nullptr)
        rc = -5;
      else
        appendHeaderLine(t->headerFirst, t->headerLast, node);
    }
    if (rc != 0) {
      reportError(t, "Out of memory for header");
      return rc;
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
  for (const HeaderLine *line = t->headerFirst; line != nullptr; line = line->next) {
    if (static_cast<size_t>(line->length) <= nameLength || line->text[nameLength] != ':' ||
        strncasecmp(line->text, name, nameLength) != 0)
      continue;
    found = line->text + nameLength + 1;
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
  if (!t->headerRead && t->fullRequest && netWaitInput(t, kDrainWaitMs))
    (void)readHeader(t, 1);
  netClose(t);
  if (settings.auditComplete && what != nullptr) {
    char response[16];
    char sending[16];
    formatSeconds(response, t->responseMs);
    formatSeconds(sending, elapsedMs(t) - t->responseMs);
    if (name != nullptr)
      auditWrite("C %d %s Sent %s \"%s\"%s [%u bytes in %ss]", t->transaction, response, what, name,
                 suffix != nullptr ? suffix : "", t->bytesSent, sending);
    else
      auditWrite("C %d %s Sent %s [%u bytes in %ss]", t->transaction, response, what, t->bytesSent,
                 sending);
  }
  t->completed = 1;
  return failure;
}

void endTransaction(TRANSDATA *t) noexcept {
  if (!t->completed)
    (void)completeResponse(t, nullptr, nullptr, nullptr);
  watchTransaction(t, 0);
  // The L line is written before the client count drops, so that a server that
  // closes as soon as it is empty still records it.
  if (t->halted) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      ++state.counters.limits;
    }
    if (settings.auditLimit)
      auditWrite("L %d %s %d%s", t->transaction, "Transaction halted after", t->limitValue,
                 limitText(t->limitKind));
  }
  {
    std::lock_guard<std::mutex> lock(stateLock);
    --state.counters.clients;
    if (t->responseStarted && !t->halted)
      recordResponseSample(state.counters, t->responseMs, t->readWaitAtResponse);
    if (state.counters.clients == 0)
      state.counters.lastIdle = time(nullptr);
  }
  clientSlotFreed();
  freeHeaderLines(t->headerFirst, t->headerLast);
  freeHeaderLines(t->addFirst, t->addLast);
  free(t->bodyBuffer);
  free(t->statusLine);
  free(t->sendName);
  free(t);
  setCurrentTransaction(nullptr);
  notifyConnection(-1);
}
