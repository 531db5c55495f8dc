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
#include "commands/commands.h"
#include "commands/var_string_send.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace {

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
  case 0:
    return "Audit file moved to archive";
  case -1:
    return "Not done: Could not open archive file";
  default:
    return "Not done: Could not copy audit file";
  }
}

} // namespace

std::size_t buildStatistics(const TRANSDATA *t, char *buffer, std::size_t size) noexcept {
  const StatisticsSnapshot s = takeSnapshot();
  const StatisticsCounters &c = s.counters;
  char hostText[101];
  hostName(t->serverAddr, hostText);
  char words[64];
  char seconds[16];

  TextBuilder text(buffer, size);
  text.add("----- Server %s [%s, port %s] -----", t->serverAddrText,
           s.httpMode != 0 ? "HTTP" : "Gopher", settings.serverPort);
  text.newLine();
  addCount(text, c.transactions - c.transactionsAtReset, "transaction", "transactions");
  text.newLine();
  addCount(text, c.errors, "error", "errors");
  text.newLine();
  addCount(text, c.limits, "limit", "limits");
  text.add(" exceeded");
  text.newLine();
  text.add("%s sent", byteWords(c.bytesSentMillions, c.bytesSentUnits, words));
  text.newLine();
  text.add("%s received", byteWords(c.bytesReadMillions, c.bytesReadUnits, words));
  text.newLine();
  addCount(text, c.clients, "client", "clients");
  if (c.peakClients != 0)
    text.add(" [peak %d]", c.peakClients);

  const int samples = c.responseCount < s.responseOver ? c.responseCount : s.responseOver;
  if (samples > 0) {
    const int average =
        ringAverage(c.responseTimes, c.responseCount, c.responseIndex, s.responseOver);
    text.newLine();
    text.add("Response time:  %ss", formatSeconds(seconds, average));
    if (samples > 1)
      text.add(" [average over %d]", samples);
    const int readWait =
        ringAverage(c.readWaitTimes, c.responseCount, c.responseIndex, s.responseOver);
    if (readWait > 0) {
      text.newLine();
      text.add("Read wait time: %ss", formatSeconds(seconds, readWait));
      if (samples > 1)
        text.add(" [average]");
    }
  }
  text.newLine();
  text.add(" ");
  text.newLine();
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
  text.newLine();
  text.add(" ");
  char when[32];
  text.newLine();
  text.add("%s now", formatDisplayTime(time(nullptr), when));
  text.newLine();
  text.add("%s last return to idle", formatDisplayTime(c.lastIdle, when));
  text.newLine();
  text.add("%s last reset all", formatDisplayTime(c.lastReset, when));
  text.newLine();
  text.add("%s %s %s started", formatDisplayTime(c.lastStart, when), kDisplayName, kProgramVersion);
  return text.length();
}

int controlCommand(TRANSDATA *t, char *operands) noexcept {
  char keyword[kWordMax + 1];
  char name[kWordMax + 1] = "";
  nextWord(operands, keyword);
  upperCase(keyword);
  const bool toVariable = std::strcmp(keyword, "VAR") == 0;
  if (toVariable) {
    nextWord(operands, name);
    if (name[0] == '\0') {
      reportError(t, "Name missing after CONTROL VAR");
      return 23;
    }
    nextWord(operands, keyword);
    upperCase(keyword);
  }

  char buffer[kStatisticsBufferSize];
  const char *text = nullptr;
  if (std::strcmp(keyword, "STATISTICS") == 0 || std::strcmp(keyword, "MOVEAUDIT") == 0) {
    char junk[kWordMax + 1];
    nextWord(operands, junk);
    if (junk[0] != '\0') {
      reportError(t, "Junk '%s' on end of CONTROL %s", junk, keyword);
      return 24;
    }
    if (keyword[0] == 'M') {
      text = moveAuditText();
    } else {
      const std::size_t length = buildStatistics(t, buffer, sizeof buffer);
      if (state.diag != 0 && state.test != 0) {
        char when[32];
        diagPrint("Last accept %s\n", formatDisplayTime(state.counters.lastAccept, when));
      }
      if (state.diag != 0 && length + 1 > 1000)
        diagPrint("Warning: Stats [%d]\n", static_cast<int>(length + 1));
      text = buffer;
    }
  } else if (std::strcmp(keyword, "RESET") == 0) {
    int resets = 0;
    char item[kWordMax + 1];
    for (nextWord(operands, item); item[0] != '\0'; nextWord(operands, item)) {
      if (resetCounter(item, true) != 0) {
        reportError(t, "Bad CONTROL RESET option: '%s'", item);
        return 22;
      }
      ++resets;
    }
    if (resets > 0) {
      std::lock_guard<std::mutex> guard(stateLock);
      state.settingsChanged = 1;
    }
    text = resetText(resets, buffer, sizeof buffer);
  } else if (std::strcmp(keyword, "SAY") == 0) {
    text = operands;
  } else {
    reportError(t, "Invalid CONTROL keyword '%s'", keyword);
    return 22;
  }

  if (toVariable) {
    const int rc = setVariable(name, text, std::strlen(text));
    if (rc == 0)
      return 0;
    if (rc == -1) {
      reportError(t, "Bad CONTROL VAR variable name \"%s\"", name);
      return 40;
    }
    reportError(t, "Could not set variable \"%s\"", name);
    return 41;
  }

  if (int rc = sendServerResponse(t, text); rc != 0)
    return rc;
  if (t->sendActive != 0)
    return 0;
  char responseName[kWordMax + 16];
  std::snprintf(responseName, sizeof responseName, "CONTROL %s", keyword);
  return completeResponse(t, "response", responseName, "");
}

int closeCommand(TRANSDATA *t, char *operands) noexcept {
  if (!isBlank(operands)) {
    reportError(t, "Junk '%s' on end of CLOSE", operands);
    return 24;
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
  return 0;
}
