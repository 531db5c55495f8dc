// The command dispatcher and the four small commands without a module of their own:
// TEST, NODATA, WAIT and AUDIT.
//
// Every command string of a transaction (from the running filter, the filter's
// result string or a replayed file command) passes through dispatchCommand on the
// transaction's own Response thread. WAIT may be cut short by the watchdog, which
// sets haltRequested under stateLock and signals the thread.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/commands.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

constexpr size_t kCommandMax = 1000;     // characters of a command
constexpr int kWaitSliceMs = 997;        // longest single sleep of WAIT
constexpr int kWaitLimitMs = 1000000000; // WAIT SECONDS must stay below this

using Handler = int (*)(TRANSDATA *, char *) noexcept;

struct CommandEntry {
  const char *word;
  Handler handler;
};

int commandQueryWord(TRANSDATA *t, char *operands) noexcept {
  return extractCommand(t, "QUERY", operands);
}

int commandExtractWord(TRANSDATA *t, char *operands) noexcept {
  return extractCommand(t, "EXTRACT", operands);
}

// The command words, compared in this order.
constexpr CommandEntry kCommands[] = {
    {"FILE", fileCommand},         {"HEADER", headerCommand},   {"VAR", varCommand},
    {"STRING", stringCommand},     {"QUERY", commandQueryWord}, {"EXTRACT", commandExtractWord},
    {"SET", setCommand},           {"READ", readCommand},       {"SEND", sendCommand},
    {"RESPONSE", responseCommand}, {"CONTROL", controlCommand}, {"CLOSE", closeCommand},
    {"TEST", testCommand},         {"NODATA", nodataCommand},   {"WAIT", waitCommand},
    {"AUDIT", auditCommand},
};

bool haltWanted(const TRANSDATA *t) {
  std::lock_guard<std::mutex> guard(stateLock);
  return t->haltRequested != 0;
}

// Sleeps `ms` milliseconds; a signal ends the sleep early only when a halt was
// asked for.
void sleepUnlessHalted(const TRANSDATA *t, int ms) {
  timespec wanted = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec left = {};
  while (nanosleep(&wanted, &left) != 0 && errno == EINTR) {
    if (haltWanted(t)) {
      return;
    }
    wanted = left;
  }
}

} // namespace

int dispatchCommand(TRANSDATA *t, const char *text) noexcept {
  if (state.diag) {
    diagPrint("%d: Command '%s'\n", t->transaction, text);
  }
  if (t->completed) {
    reportError(t, "Command attempted after response complete: %s", text);
    return 11;
  }
  char copy[kCommandMax + 1];
  size_t length = strnlen(text, kCommandMax);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  char word[kWordMax + 1];
  nextWord(copy, word);
  if (word[0] == '\0') {
    return 0;
  }
  upperCase(word);
  for (const CommandEntry &entry : kCommands) {
    if (std::strcmp(entry.word, word) == 0) {
      return entry.handler(t, copy);
    }
  }
  reportError(t, "Unknown command: '%s'", text);
  return -8;
}

int testCommand(TRANSDATA *, char *operands) noexcept {
  char word[kWordMax + 1];
  nextWord(operands, word);
  diagPrint("TEST done '%s'\n", word);
  return 0;
}

int nodataCommand(TRANSDATA *t, char *operands) noexcept {
  char option[kWordMax + 1];
  nextWord(operands, option);
  upperCase(option);
  bool headerWanted = true;
  if (std::strcmp(option, "NORESPONSE") == 0) {
    headerWanted = false;
  } else if (option[0] != '\0') {
    reportError(t, "Bad NODATA option: '%s'", option);
    return 22;
  }
  if (!isBlank(operands)) {
    reportError(t, "Junk '%s' on end of %s %s", operands, "NODATA", option);
    return 24;
  }
  if (t->sendActive) {
    return 0;
  }
  if (state.httpMode && headerWanted && t->fullRequest) {
    t->noBody = 1;
    if (state.gmtSet) {
      t->expires = time(nullptr);
    }
    if (sendResponseHeader(t, "", 0) < 0) {
      return -7;
    }
    return completeResponse(t, "no data (except header)", nullptr, nullptr);
  }
  return completeResponse(t, "no data", nullptr, nullptr);
}

int waitCommand(TRANSDATA *t, char *operands) noexcept {
  int wanted = -1;
  for (;;) {
    char word[kWordMax + 1];
    nextWord(operands, word);
    upperCase(word);
    if (word[0] == '\0') {
      break;
    }
    if (std::strcmp(word, "SECONDS") != 0) {
      reportError(t, "Unknown WAIT keyword '%s'", word);
      return 22;
    }
    char time[kWordMax + 1];
    nextWord(operands, time);
    int ms = parseThousandths(time);
    if (ms == kBadNumber || ms < 0 || ms >= kWaitLimitMs) {
      reportError(t, "Bad %s %s time: '%s'", "WAIT", "SECONDS", time);
      return 23;
    }
    wanted = ms;
  }
  if (wanted < 0) {
    reportError(t, "Nothing to WAIT for");
    return 22;
  }
  // The deadline guards against a clock that runs slow against the sleeps.
  time_t deadline = ::time(nullptr) + (wanted + 999) / 1000 + 1;
  int remaining = wanted;
  while (remaining > 0 && !haltWanted(t)) {
    int slice = remaining < kWaitSliceMs ? remaining : kWaitSliceMs;
    sleepUnlessHalted(t, slice);
    remaining -= slice;
    if (::time(nullptr) > deadline) {
      break;
    }
  }
  return 0;
}

int auditCommand(TRANSDATA *t, char *operands) noexcept {
  int rc = auditWrite("U %d %s", t->transaction, operands);
  if (rc != 0) {
    if (state.diag) {
      diagPrint("AUDIT failed, rc=%d\n", rc);
    }
    return 34;
  }
  return 0;
}
