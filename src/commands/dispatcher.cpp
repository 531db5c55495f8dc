// The command dispatcher and the four small commands without a module of their own:
// TEST, NODATA, WAIT and AUDIT.
//
// Every command string of a transaction (from the running filter, the filter's
// result string or a replayed file command) passes through dispatchCommand on the
// transaction's own Response thread. WAIT may be cut short by the watchdog, which
// sets haltRequested under stateLock and signals the thread.
#include "commands/commands.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/command_words.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

constexpr int kWaitSliceMs = 997;        // longest single sleep of WAIT
constexpr int kWaitLimitMs = 1000000000; // WAIT SECONDS must stay below this
constexpr int kNoWait = -1;              // WAIT was given no time

using Handler = int (*)(TRANSDATA *, std::string_view) noexcept;

struct CommandEntry {
  std::string_view word; // the command word, in upper case
  Handler handler;
};

int queryCommand(TRANSDATA *t, std::string_view operands) noexcept {
  return extractCommand(t, "QUERY", operands);
}

int extractWordCommand(TRANSDATA *t, std::string_view operands) noexcept {
  return extractCommand(t, "EXTRACT", operands);
}

// The command words, compared in this order.
constexpr CommandEntry kCommands[] = {
    {"FILE", fileCommand},         {"HEADER", headerCommand},   {"VAR", varCommand},
    {"STRING", stringCommand},     {"QUERY", queryCommand},     {"EXTRACT", extractWordCommand},
    {"SET", setCommand},           {"READ", readCommand},       {"SEND", sendCommand},
    {"RESPONSE", responseCommand}, {"CONTROL", controlCommand}, {"CLOSE", closeCommand},
    {"TEST", testCommand},         {"NODATA", nodataCommand},   {"WAIT", waitCommand},
    {"AUDIT", auditCommand},
};

Handler findHandler(std::string_view word) noexcept {
  for (const CommandEntry &entry : kCommands) {
    if (entry.word == word)
      return entry.handler;
  }
  return nullptr;
}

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
    if (haltWanted(t))
      return;
    wanted = left;
  }
}

// Reads WAIT's keywords: each SECONDS time replaces the one before. Sets `wanted`
// (milliseconds, or kNoWait) and returns kDone, or the refusal's code (reported).
int readWaitTime(TRANSDATA *t, CommandWords &words, int &wanted) noexcept {
  wanted = kNoWait;
  for (CommandWord word = words.nextUpper(); !word.empty(); word = words.nextUpper()) {
    if (!word.is("SECONDS")) {
      reportError(t, "Unknown WAIT keyword '%s'", word.c_str());
      return cmd_rc::kBadKeyword;
    }
    const CommandWord time = words.next();
    const int ms = parseThousandths(time.c_str());
    if (ms == kBadNumber || ms < 0 || ms >= kWaitLimitMs) {
      reportError(t, "Bad %s %s time: '%s'", "WAIT", "SECONDS", time.c_str());
      return cmd_rc::kBadValue;
    }
    wanted = ms;
  }
  return cmd_rc::kDone;
}

// Pauses the Response thread `wanted` milliseconds, in slices, until a halt is
// asked for. The deadline guards against a clock that runs slow against the sleeps.
void pauseUnlessHalted(const TRANSDATA *t, int wanted) noexcept {
  const time_t deadline = ::time(nullptr) + (wanted + 999) / 1000 + 1;
  int remaining = wanted;
  while (remaining > 0 && !haltWanted(t)) {
    const int slice = remaining < kWaitSliceMs ? remaining : kWaitSliceMs;
    sleepUnlessHalted(t, slice);
    remaining -= slice;
    if (::time(nullptr) > deadline)
      return;
  }
}

} // namespace

int dispatchCommand(TRANSDATA *t, const char *text) noexcept {
  if (state.diag)
    diagPrint("%d: Command '%s'\n", t->transaction, text);
  if (t->completed) {
    reportError(t, "Command attempted after response complete: %s", text);
    return cmd_rc::kAfterComplete;
  }
  CommandWords words(std::string_view(text, strnlen(text, kCommandMax)));
  const CommandWord word = words.nextUpper();
  if (word.empty())
    return cmd_rc::kDone;
  if (Handler handler = findHandler(word.view()); handler != nullptr)
    return handler(t, words.rest());
  reportError(t, "Unknown command: '%s'", text);
  return cmd_rc::kUnknownCommand;
}

int testCommand(TRANSDATA *, std::string_view operands) noexcept {
  CommandWords words(operands);
  diagPrint("TEST done '%s'\n", words.next().c_str());
  return cmd_rc::kDone;
}

int nodataCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  const CommandWord option = words.nextUpper();
  const bool headerWanted = !option.is("NORESPONSE");
  if (headerWanted && !option.empty()) {
    reportError(t, "Bad NODATA option: '%s'", option.c_str());
    return cmd_rc::kBadKeyword;
  }
  if (!words.restIsBlank()) {
    reportError(t, "Junk '%s' on end of %s %s", CommandText(words.rest()).c_str(), "NODATA",
                option.c_str());
    return cmd_rc::kJunk;
  }
  if (t->sendActive)
    return cmd_rc::kDone;
  if (state.httpMode && headerWanted && t->fullRequest) {
    t->noBody = 1;
    if (state.gmtSet)
      t->expires = time(nullptr);
    if (sendResponseHeader(t, "", 0) < 0)
      return cmd_rc::kHeaderSendFailed;
    return completeResponse(t, "no data (except header)", nullptr, nullptr);
  }
  return completeResponse(t, "no data", nullptr, nullptr);
}

int waitCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  int wanted = kNoWait;
  if (const int rc = readWaitTime(t, words, wanted); rc != cmd_rc::kDone)
    return rc;
  if (wanted == kNoWait) {
    reportError(t, "Nothing to WAIT for");
    return cmd_rc::kBadKeyword;
  }
  pauseUnlessHalted(t, wanted);
  return cmd_rc::kDone;
}

int auditCommand(TRANSDATA *t, std::string_view operands) noexcept {
  const int rc = auditWrite("U %d %s", t->transaction, CommandText(operands).c_str());
  if (rc == 0)
    return cmd_rc::kDone;
  if (state.diag)
    diagPrint("AUDIT failed, rc=%d\n", rc);
  return cmd_rc::kAuditFailed;
}
