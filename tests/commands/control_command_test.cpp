/*
 * Checks the CONTROL and CLOSE command handlers on the prepared server of ControlFixture. The
 * statistics report comes from buildStatistics and is split into lines on CRLF, and each test
 * compares single lines with its settings and counters. Refusals are checked two ways: by the
 * return code, and by the message that lastError reads back from the newest E line of the audit
 * file. The later tests run a filter script through runFilterText, so that CONTROL VAR output
 * lands in filter variables.
 */
#include "commands/control_command.h"

#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "control_fixture.h"
#include "core/helpers.h"

namespace {

class ControlCommandTest : public ControlFixture {
protected:
  // Builds the report into a fixed buffer and checks two things first. The returned length must
  // equal strlen, so the text holds no NUL before its end. The text must also not end in CRLF,
  // because lines are separated rather than terminated. For example, "a\r\nb" splits into {"a",
  // "b"}, with no empty entry at the end.
  std::vector<std::string> statisticsLines() {
    char buffer[kStatisticsBufferSize];
    const std::size_t length = buildStatistics(t_, buffer, sizeof buffer);
    const std::string text(buffer, length);
    EXPECT_EQ(text.size(), std::strlen(buffer));
    EXPECT_NE(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes the text between start and the next CRLF, then moves start two bytes past
    // that CRLF.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    // The text after the last CRLF is the final line.
    lines.push_back(text.substr(start));
    return lines;
  }
};

// Copies the text of formatDisplayTime's result into a std::string, so it can be compared with
// whole report lines.
std::string displayTime(time_t when) {
  return formatDisplayTime(when).c_str();
}

TEST_F(ControlCommandTest, StatisticsOfAFreshServer) {
  StatisticsCounters &c = state.counters;
  c.transactions = 1;
  c.clients = 1;
  c.peakClients = 1;
  // A byte counter set with 0 and 40 is reported as "40 bytes received".
  c.bytesRead.set(0, 40);
  // All three times are equal, so the last three lines share one timestamp prefix.
  c.lastStart = c.lastReset = c.lastIdle = 1000000000;
  const std::vector<std::string> lines = statisticsLines();
  ASSERT_EQ(lines.size(), 19u);
  const std::vector<std::string> head = {
      "----- Server 127.0.0.1 [HTTP, port 7070] -----",
      "One transaction",
      "No errors",
      "No limits exceeded",
      "No bytes sent",
      "40 bytes received",
      "One client [peak 1]",
      " ",
      "Client limit: 20",
      "Watchdog timeout: 600s [or 60s idle]",
      "Startup wait timeout: 600s",
      "Read header limit: 10kB",
      "Read body limit: 50kB",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 13), head);
  // The server name depends on the host, so only its prefix is checked.
  EXPECT_EQ(lines[13].rfind("Server name: ", 0), 0u);
  EXPECT_EQ(lines[14], " ");
  // The current time fills the first 19 characters, so only the suffix after it is fixed.
  EXPECT_EQ(lines[15].substr(19), " now");
  const std::string start = displayTime(1000000000);
  EXPECT_EQ(lines[16], start + " last return to idle");
  EXPECT_EQ(lines[17], start + " last reset all");
  EXPECT_EQ(lines[18], start + " Kestrum for Linux 2.40 started");
}

struct CountCase {
  int32_t value;
  const char *transactions;
  const char *errors;
  const char *limits;
  const char *clients;
};

TEST_F(ControlCommandTest, StatisticsCountsTakeSingularAndPluralForms) {
  const CountCase cases[] = {
      {0, "No transactions", "No errors", "No limits exceeded", "No clients"},
      {1, "One transaction", "One error", "One limit exceeded", "One client [peak 1]"},
      {2, "2 transactions", "2 errors", "2 limits exceeded", "2 clients [peak 2]"},
      {1234567, "1234567 transactions", "1234567 errors", "1234567 limits exceeded",
       "1234567 clients [peak 1234567]"},
  };
  for (const CountCase &c : cases) {
    SCOPED_TRACE(c.value);
    // The report shows transactions minus transactionsAtReset. For value 2, 7 - 5 gives "2
    // transactions".
    state.counters.transactions = c.value + 5;
    state.counters.transactionsAtReset = 5;
    state.counters.errors = c.value;
    state.counters.limits = c.value;
    state.counters.clients = c.value;
    // With peak equal to the count, a zero count shows "No clients" with no peak bracket.
    state.counters.peakClients = c.value;
    const std::vector<std::string> lines = statisticsLines();
    EXPECT_EQ(lines[1], c.transactions);
    EXPECT_EQ(lines[2], c.errors);
    EXPECT_EQ(lines[3], c.limits);
    EXPECT_EQ(lines[6], c.clients);
  }
}

TEST_F(ControlCommandTest, StatisticsResponseLinesFollowTheSamples) {
  StatisticsCounters &c = state.counters;
  c.responseTimes[0] = 1500;
  // The index sits one slot past the newest sample, and the count is how many slots hold samples.
  c.responseIndex = 1;
  c.responseCount = 1;
  std::vector<std::string> lines = statisticsLines();
  EXPECT_EQ(lines[7], "Response time:  1.5s");
  EXPECT_EQ(lines[8], " ");

  c.responseTimes[1] = 2000;
  c.responseTimes[2] = 2500;
  // Only one sample has a read wait. Averaged over 3 samples, 1500 / 3 = 500 ms, which is shown as
  // "0.5s". The response average is (1500 + 2000 + 2500) / 3 = 2000 ms, shown as "2s".
  c.readWaitTimes[2] = 1500;
  c.responseIndex = 3;
  c.responseCount = 3;
  // An offset line appears in the report only once gmtSet is on.
  state.gmtSet = 1;
  state.gmtOffset = 3600;
  lines = statisticsLines();
  EXPECT_EQ(lines[7], "Response time:  2s [average over 3]");
  EXPECT_EQ(lines[8], "Read wait time: 0.5s [average]");
  EXPECT_EQ(lines[16], "Offset from GMT: 3600s");
}

struct ControlCase {
  const char *operands;
  int rc;
  const char *message;
};

// Code 22 is an unknown keyword, 23 a missing name, 24 trailing junk and 41 a failed variable
// store. "VAR X" with nothing after it is refused as an empty keyword.
TEST_F(ControlCommandTest, RefusalsGiveTheirCodeAndMessage) {
  const ControlCase cases[] = {
      {"", 22, "Invalid CONTROL keyword ''"},
      {"FOO", 22, "Invalid CONTROL keyword 'FOO'"},
      {"statistics NOW", 24, "Junk 'NOW' on end of CONTROL STATISTICS"},
      {"MOVEAUDIT x", 24, "Junk 'x' on end of CONTROL MOVEAUDIT"},
      {"VAR", 23, "Name missing after CONTROL VAR"},
      {"VAR X", 22, "Invalid CONTROL keyword ''"},
      {"RESET PEAKS", 22, "Bad CONTROL RESET option: 'PEAKS'"},
      // Outside a running filter no variable can be set.
      {"VAR X SAY hi", 41, "Could not set variable \"X\""},
  };
  for (const ControlCase &c : cases) {
    SCOPED_TRACE(c.operands);
    EXPECT_EQ(run(controlCommand, c.operands), c.rc);
    EXPECT_EQ(lastError(), c.message);
  }
  // No refusal completes the transaction.
  EXPECT_EQ(t_->completed, 0);
}

// RESET handles its items left to right. "bytes" is reset before "FOO" is refused, and "ERRORS"
// after it is never reached.
TEST_F(ControlCommandTest, ResetStopsAtABadItemAfterTheGoodOnes) {
  state.counters.bytesSent.set(0, 500);
  state.counters.errors = 3;
  EXPECT_EQ(run(controlCommand, "RESET bytes FOO ERRORS"), 22);
  EXPECT_EQ(lastError(), "Bad CONTROL RESET option: 'FOO'");
  EXPECT_EQ(state.counters.bytesSent.bytes(), 0);
  EXPECT_EQ(state.counters.errors, 4); // the refusal itself was counted; no reset ran
}

// A refused CLOSE posts nothing to the front end and leaves the exit code at 0.
TEST_F(ControlCommandTest, CloseWithJunkIsRefusedAndDoesNotClose) {
  EXPECT_EQ(run(closeCommand, "now"), 24);
  EXPECT_EQ(lastError(), "Junk 'now' on end of CLOSE");
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(state.exitCode, 0);
}

} // namespace

namespace {

// The first command stores the report in X, and the second fails with rc 40 and a logged message.
// The third, in lower case, resets both items, and the fourth keeps all its blanks. The returned 0
// shows X does not end in CRLF, and line2 is the report's second line.
TEST_F(ControlCommandTest, ControlVarGivesTheTextToTheFilterAndSendsNothing) {
  state.counters.transactions = 1;
  state.counters.clients = 1;
  state.counters.peakClients = 4;
  state.counters.bytesSent.set(0, 10);
  const std::string result =
      runFilterText("control.filter", "'CONTROL VAR X STATISTICS'\n"
                                      "a = rc\n"
                                      "'CONTROL VAR X-Y SAY hi'\n"
                                      "b = rc\n"
                                      "'CONTROL var Y RESET BYTES peak'\n"
                                      "c = rc\n"
                                      "'CONTROL VAR Z SAY  two  blanks '\n"
                                      "crlf = '0d0a'x\n"
                                      "parse var X line1 (crlf) line2 (crlf) .\n"
                                      "return a b c (right(X, 2) == crlf) line2 '|' Y '|' Z '|'\n");
  // a = 0, b = 40, c = 0, then 0 for the CRLF test. Next come line2, then Y, then Z with its
  // blanks intact.
  EXPECT_EQ(result, "0 40 0 0 One transaction | 2 resets completed |  two  blanks  |");
  EXPECT_EQ(lastError(), "Bad CONTROL VAR variable name \"X-Y\"");
  EXPECT_EQ(state.counters.bytesSent.bytes(), 0);
  // RESET peak has brought the peak from 4 down to 1.
  EXPECT_EQ(state.counters.peakClients, 1);
  EXPECT_EQ(state.settingsChanged, 1);
  // Output sent to a variable neither completes the transaction nor sends bytes.
  EXPECT_EQ(t_->completed, 0);
  EXPECT_EQ(t_->bytesSent, 0u);
}

// While a stop is requested, MOVEAUDIT still returns rc 0, but the variable holds a "Not done"
// message.
TEST_F(ControlCommandTest, MoveAuditWhileStoppingIsNotDone) {
  state.stopRequested = 1;
  const std::string result = runFilterText("move.filter", "'CONTROL VAR M MOVEAUDIT'\n"
                                                          "return rc M\n");
  EXPECT_EQ(result, "0 Not done: Could not copy audit file");
}

} // namespace
