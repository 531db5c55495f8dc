#include "commands/control_command.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audit/audit_archive.h"
#include "audit/audit_file.h"
#include "audit/diag.h"
#include "audit/statistics.h"
#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/var_string_send.h"
#include "core/codes.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace {

// A report longer than this (with its terminator) is noted on the diagnostic queue.
constexpr std::size_t kStatisticsWarnLength = 1000;

// Everything the statistics report shows, copied under `stateLock` in one step.
struct StatisticsSnapshot {
  StatisticsCounters counters;
  int limitClients;
  int limitTimeTotal;
  int limitTimeInactive;
  int limitStartWait;
  int limitHeader;
  int limitBody;
  int responseOver;
  int gmtOffset;
  Flag gmtSet;
  Flag httpMode;
};

StatisticsSnapshot takeSnapshot() noexcept {
  std::lock_guard<std::mutex> guard(stateLock);
  return StatisticsSnapshot{state.counters,          settings.limitClients,
                            settings.limitTimeTotal, settings.limitTimeInactive,
                            settings.limitStartWait, settings.limitHeader,
                            settings.limitBody,      settings.responseOver,
                            state.gmtOffset,         state.gmtSet,
                            state.httpMode};
}

// Appends formatted text to a fixed buffer; text beyond its end is dropped.
class TextBuilder {
public:
  TextBuilder(char *buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {
    buffer_[0] = '\0';
  }

  [[gnu::format(printf, 2, 3)]] void add(const char *format, ...) noexcept {
    if (length_ + 1 >= size_)
      return;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer_ + length_, size_ - length_, format, arguments);
    va_end(arguments);
    if (written > 0)
      length_ = std::min(length_ + static_cast<std::size_t>(written), size_ - 1);
  }

  // Starts a new line (CR LF) unless nothing was written yet.
  void newLine() noexcept {
    if (length_ > 0)
      add("\r\n");
  }

  std::size_t length() const noexcept { return length_; }

private:
  char *buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
};

// "No %s", "One %s" or "%li %ss", the plural formed by `plural`.
void addCount(TextBuilder &text, long count, const char *singular, const char *plural) noexcept {
  if (count == 1)
    text.add("One %s", singular);
  else if (count > 0)
    text.add("%li %s", count, plural);
  else
    text.add("No %s", plural);
}

const char *resetText(int resets, char *buffer, std::size_t size) noexcept {
  if (resets == 0)
    return "No resets specified";
  if (resets == 1)
    return "Reset completed";
  std::snprintf(buffer, size, "%d resets completed", resets);
  return buffer;
}

const char *moveAuditText() noexcept {
  switch (moveAuditToArchive()) {
  case kArchiveMoved:
    return "Audit file moved to archive";
  case kArchiveOpenFailed:
    return "Not done: Could not open archive file";
  default:
    return "Not done: Could not copy audit file";
  }
}

// The counters: transactions, errors, limits, bytes and clients.
void addCounterLines(TextBuilder &text, const StatisticsCounters &c) noexcept {
  char words[64];
  addCount(text, c.transactions - c.transactionsAtReset, "transaction", "transactions");
  text.newLine();
  addCount(text, c.errors, "error", "errors");
  text.newLine();
  addCount(text, c.limits, "limit", "limits");
  text.add(" exceeded");
  text.newLine();
  const ByteTotal::Parts sent = c.bytesSent.parts();
  const ByteTotal::Parts received = c.bytesRead.parts();
  text.add("%s sent", byteWords(sent.millions, sent.units, words));
  text.newLine();
  text.add("%s received", byteWords(received.millions, received.units, words));
  text.newLine();
  addCount(text, c.clients, "client", "clients");
  if (c.peakClients != 0)
    text.add(" [peak %d]", c.peakClients);
}

// The average response and read-wait times, once a response has been timed.
void addResponseTimeLines(TextBuilder &text, const StatisticsSnapshot &s) noexcept {
  const StatisticsCounters &c = s.counters;
  const int samples = c.responseCount < s.responseOver ? c.responseCount : s.responseOver;
  if (samples <= 0)
    return;
  const int average =
      ringAverage(c.responseTimes, c.responseCount, c.responseIndex, s.responseOver);
  text.newLine();
  text.add("Response time:  %ss", formatSeconds(average).c_str());
  if (samples > 1)
    text.add(" [average over %d]", samples);
  const int readWait =
      ringAverage(c.readWaitTimes, c.responseCount, c.responseIndex, s.responseOver);
  if (readWait > 0) {
    text.newLine();
    text.add("Read wait time: %ss", formatSeconds(readWait).c_str());
    if (samples > 1)
      text.add(" [average]");
  }
}

// The limits, the server's name and its offset from GMT.
void addLimitLines(TextBuilder &text, const StatisticsSnapshot &s, const char *hostText) noexcept {
  text.add("Client limit: %d", s.limitClients);
  text.newLine();
  text.add("Watchdog timeout: %ds [or %ds idle]", s.limitTimeTotal, s.limitTimeInactive);
  text.newLine();
  text.add("Startup wait timeout: %ds", s.limitStartWait);
  text.newLine();
  text.add("Read header limit: %dkB", s.limitHeader / 1000);
  text.newLine();
  text.add("Read body limit: %dkB", s.limitBody / 1000);
  text.newLine();
  text.add("Server name: %s", hostText);
  if (s.gmtSet != 0) {
    text.newLine();
    text.add("Offset from GMT: %ds", s.gmtOffset);
  }
}

// Now, the last return to idle, the last reset and the start.
void addTimeLines(TextBuilder &text, const StatisticsCounters &c) noexcept {
  text.add("%s now", formatDisplayTime(time(nullptr)).c_str());
  text.newLine();
  text.add("%s last return to idle", formatDisplayTime(c.lastIdle).c_str());
  text.newLine();
  text.add("%s last reset all", formatDisplayTime(c.lastReset).c_str());
  text.newLine();
  text.add("%s %s %s started", formatDisplayTime(c.lastStart).c_str(), kDisplayName,
           kProgramVersion);
}

// Reads CONTROL's first words: VAR and the variable's name when the result goes to
// a variable, then the keyword (upper case). Returns kDone or the refusal's code.
int readControlTarget(TRANSDATA *t, CommandWords &words, CommandWord &name,
                      CommandWord &keyword) noexcept {
  keyword = words.nextUpper();
  if (!keyword.is("VAR"))
    return cmd_rc::kDone;
  name = words.next();
  if (name.empty()) {
    reportError(t, "Name missing after CONTROL VAR");
    return cmd_rc::kBadValue;
  }
  keyword = words.nextUpper();
  return cmd_rc::kDone;
}

// STATISTICS: the report, built into `buffer`, with its diagnostic lines.
const char *statisticsText(const TRANSDATA *t, char *buffer, std::size_t size) noexcept {
  const std::size_t length = buildStatistics(t, buffer, size);
  if (state.diag != 0 && state.test != 0) {
    diagPrint("Last accept %s\n", formatDisplayTime(state.counters.lastAccept).c_str());
  }
  if (state.diag != 0 && length + 1 > kStatisticsWarnLength)
    diagPrint("Warning: Stats [%d]\n", static_cast<int>(length + 1));
  return buffer;
}

// RESET item...: resets each named group of counters. Returns kDone with `text`
// set, or kBadKeyword at the first unknown item (resets before it stay done).
int resetCounters(TRANSDATA *t, CommandWords &words, char *buffer, std::size_t size,
                  const char *&text) noexcept {
  int resets = 0;
  for (CommandWord item = words.next(); !item.empty(); item = words.next()) {
    if (resetCounter(item.c_str(), true) != 0) {
      reportError(t, "Bad CONTROL RESET option: '%s'", item.c_str());
      return cmd_rc::kBadKeyword;
    }
    ++resets;
  }
  if (resets > 0) {
    std::lock_guard<std::mutex> guard(stateLock);
    state.settingsChanged = 1;
  }
  text = resetText(resets, buffer, size);
  return cmd_rc::kDone;
}

// Carries out CONTROL's keyword and gives its result text in `text`, which may
// point into `buffer`. Returns kDone or the refusal's code (reported).
int controlText(TRANSDATA *t, const CommandWord &keyword, CommandWords &words, char *buffer,
                std::size_t size, const char *&text) noexcept {
  if (keyword.is("STATISTICS") || keyword.is("MOVEAUDIT")) {
    const CommandWord junk = words.next();
    if (!junk.empty()) {
      reportError(t, "Junk '%s' on end of CONTROL %s", junk.c_str(), keyword.c_str());
      return cmd_rc::kJunk;
    }
    text = keyword.is("MOVEAUDIT") ? moveAuditText() : statisticsText(t, buffer, size);
    return cmd_rc::kDone;
  }
  if (keyword.is("RESET"))
    return resetCounters(t, words, buffer, size, text);
  if (keyword.is("SAY")) {
    const std::size_t length = std::min(words.rest().size(), size - 1);
    std::memcpy(buffer, words.rest().data(), length);
    buffer[length] = '\0';
    text = buffer;
    return cmd_rc::kDone;
  }
  reportError(t, "Invalid CONTROL keyword '%s'", keyword.c_str());
  return cmd_rc::kBadKeyword;
}

// CONTROL VAR: gives the result to the filter's variable `name`; nothing is sent.
int giveToVariable(TRANSDATA *t, const CommandWord &name, const char *text) noexcept {
  switch (setVariable(name.c_str(), text, std::strlen(text))) {
  case var_rc::kOk:
    return cmd_rc::kDone;
  case var_rc::kBadName:
    reportError(t, "Bad CONTROL VAR variable name \"%s\"", name.c_str());
    return cmd_rc::kBadVariableName;
  default:
    reportError(t, "Could not set variable \"%s\"", name.c_str());
    return cmd_rc::kSetVariableFailed;
  }
}

// Sends the result as the server's response page and, outside a SEND, completes the
// response, named in the C audit line by CONTROL and the keyword.
int sendControlResponse(TRANSDATA *t, const CommandWord &keyword, const char *text) noexcept {
  if (int rc = sendServerResponse(t, text); rc != 0)
    return rc;
  if (t->sendActive != 0)
    return cmd_rc::kDone;
  char responseName[kWordMax + 16];
  std::snprintf(responseName, sizeof responseName, "CONTROL %s", keyword.c_str());
  return completeResponse(t, "response", responseName, "");
}

} // namespace

std::size_t buildStatistics(const TRANSDATA *t, char *buffer, std::size_t size) noexcept {
  const StatisticsSnapshot s = takeSnapshot();
  const auto hostText = hostName(t->serverAddr);

  TextBuilder text(buffer, size);
  text.add("----- Server %s [%s, port %s] -----", t->serverAddrText,
           s.httpMode != 0 ? "HTTP" : "Gopher", settings.serverPort);
  text.newLine();
  addCounterLines(text, s.counters);
  addResponseTimeLines(text, s);
  text.newLine();
  text.add(" ");
  text.newLine();
  addLimitLines(text, s, hostText.c_str());
  text.newLine();
  text.add(" ");
  text.newLine();
  addTimeLines(text, s.counters);
  return text.length();
}

int controlCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  CommandWord name;
  CommandWord keyword;
  if (const int rc = readControlTarget(t, words, name, keyword); rc != cmd_rc::kDone)
    return rc;
  char buffer[kStatisticsBufferSize];
  const char *text = nullptr;
  if (const int rc = controlText(t, keyword, words, buffer, sizeof buffer, text);
      rc != cmd_rc::kDone)
    return rc;
  if (!name.empty())
    return giveToVariable(t, name, text);
  return sendControlResponse(t, keyword, text);
}

int closeCommand(TRANSDATA *t, std::string_view operands) noexcept {
  const CommandWords words(operands);
  if (!words.restIsBlank()) {
    reportError(t, "Junk '%s' on end of CLOSE", CommandText(operands).c_str());
    return cmd_rc::kJunk;
  }
  if (sendServerResponse(t, "CLOSE command accepted") == 0 && t->sendActive == 0)
    (void)completeResponse(t, "response", "CLOSE", "");
  // The server ends with code 1 unless a failure has already claimed code 8.
  {
    std::lock_guard<std::mutex> guard(stateLock);
    if (state.exitCode == 0)
      state.exitCode = 1;
  }
  requestClose();
  return cmd_rc::kDone;
}
