/*
 * Tests the audit file's writer: the opening date line, when queued lines go out and in how many
 * writes, how record text is kept to one line, and date lines for new days and time-base changes.
 * It also covers group commit across threads, the audit switches, and failures on open and on
 * write. Write calls are replaced through `auditSystemCalls()` to record or fail them. `WriteGate`
 * holds each write until the test lets it go, so lines can be queued while a write is under way.
 */
#include "audit/audit_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <latch>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "audit/audit_fixture.h"
#include "audit/write_gate.h"

namespace audit_test {
namespace {

const std::string kBanner = "081502 D 0 19950314 GMT ----- Kestrum 2.40 -----\r\n";

// The last CR LF line of the audit file, without its CR LF.
std::string lastLine() {
  std::string text = readFile("keaudit.80");
  // Fewer than two bytes cannot hold a CR LF.
  if (text.size() < 2)
    return "";
  // Searches back from before the final CR LF; for "a\r\nb\r\n" (size 6) it finds the break at 1,
  // so start is 3 and the result is "b".
  size_t start = text.rfind("\r\n", text.size() - 3);
  start = start == std::string::npos ? 0 : start + 2;
  return text.substr(start, text.size() - 2 - start);
}

TEST_F(AuditTest, FirstLineIsPrecededByTheBannerDateLine) {
  // The transaction count appears as the date line's number.
  state.counters.transactions = 7;
  ASSERT_EQ(auditOpen(), 0);
  EXPECT_EQ(auditWrite("E %d %s", 5, "oops"), 0);
  EXPECT_EQ(readFile("keaudit.80"),
            "081502 D 7 19950314 GMT ----- Kestrum 2.40 -----\r\n081502 E 5 oops\r\n");
}

std::vector<std::string> writes;
// Records each buffer handed to the audit file's write, then writes it for real.
ssize_t recordingWrite(int fd, const void *data, size_t size) {
  writes.emplace_back(static_cast<const char *>(data), size);
  return ::write(fd, data, size);
}

TEST_F(AuditTest, AcceptInfoAndSelectorLinesWaitAndGoOutInOneWrite) {
  writes.clear();
  auditSystemCalls().write = recordingWrite;
  ASSERT_EQ(auditOpen(), 0);
  auditWrite("A 1 10.0.0.1");
  auditWrite("I 0 note");
  auditWrite("S 1 GET /");
  EXPECT_EQ(readFile("keaudit.80"), "");
  EXPECT_TRUE(writes.empty());

  // A C line writes everything queued, banner first, in a single call.
  EXPECT_EQ(auditWrite("C 1 done"), 0);
  std::string expected = kBanner + "081502 A 1 10.0.0.1\r\n081502 I 0 note\r\n"
                                   "081502 S 1 GET /\r\n081502 C 1 done\r\n";
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], expected);
  EXPECT_EQ(readFile("keaudit.80"), expected);

  // A line queued after that stays out of the file until `auditFlush`.
  auditWrite("A 2 10.0.0.2");
  EXPECT_EQ(readFile("keaudit.80"), expected);
  EXPECT_EQ(auditFlush(), 0);
  EXPECT_EQ(readFile("keaudit.80"), expected + "081502 A 2 10.0.0.2\r\n");
}

TEST_F(AuditTest, RecordTextIsKeptOnOneLine) {
  struct Case {
    const char *name;
    std::string text;
    std::string line;
  };
  // 4 + 3000 characters, more than the 2100 kept after the time prefix.
  std::string longText = "U 1 " + std::string(3000, 'x');
  // The line feed is the 2100th character, so the cut ends on it and it is dropped too.
  std::string cutAtLineFeed = "U 1 " + std::string(2095, 'x') + "\nyyy";
  // As the expectations show, CR is stored as '[', LF as ']' and the end-of-file mark as '#'; of
  // two trailing line feeds, only the last is dropped.
  const Case cases[] = {
      {"line breaks and end-of-file mark", "U 1 a\r\nb\x1a", "081502 U 1 a[]b#"},
      {"one trailing line feed dropped", "U 1 ends\n", "081502 U 1 ends"},
      {"only one line feed dropped", "U 1 two\n\n", "081502 U 1 two]"},
      {"other control characters stay", "U 1 \x01\t", "081502 U 1 \x01\t"},
      {"cut to 2107 characters", longText, "081502 " + longText.substr(0, 2100)},
      {"line feed at the cut dropped", cutAtLineFeed, "081502 " + cutAtLineFeed.substr(0, 2099)},
  };
  ASSERT_EQ(auditOpen(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditWrite("%s", c.text.c_str()), 0);
    EXPECT_EQ(lastLine(), c.line);
  }
}

TEST_F(AuditTest, DateLinesRecordNewDaysAndTimeBaseChanges) {
  ASSERT_EQ(auditOpen(), 0);
  auditWrite("E 1 first");
  auditWrite("E 1 same day");
  fixedNow = kMarch14 + 56698; // 1995-03-15 00:00:00 GMT
  auditWrite("E 2 after midnight");
  // Switching to local time writes a date line saying so, and the times that follow are local.
  setAuditSwitch(settings.auditGmt, 0);
  auditWrite("E 3 local");
  // Switching back writes a GMT date line, with GMT times after it.
  setAuditSwitch(settings.auditGmt, 1);
  auditWrite("E 4 gmt again");
  EXPECT_EQ(readFile("keaudit.80"), kBanner + "081502 E 1 first\r\n"
                                              "081502 E 1 same day\r\n"
                                              "000000 D 0 19950315 GMT New day\r\n"
                                              "000000 E 2 after midnight\r\n"
                                              "190000 D 0 19950314 Local time\r\n"
                                              "190000 E 3 local\r\n"
                                              "000000 D 0 19950315 GMT\r\n"
                                              "000000 E 4 gmt again\r\n");
}

// Writers on several threads that start together on a file without a date line share
// one date line, ahead of all their lines.
TEST_F(AuditTest, WritersOnManyThreadsShareOneDateLineAheadOfTheirLines) {
  ASSERT_EQ(auditOpen(), 0);
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 50;
  // The latch releases the four writers together, so several can find the file without a date
  // line.
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int w = 1; w <= kWriters; ++w)
    writers.emplace_back([w, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kLinesEach; ++i)
        (void)auditWrite("I %d line %d", w, i);
    });
  for (std::thread &writer : writers)
    writer.join();
  ASSERT_EQ(auditFlush(), 0);
  const std::string text = readFile("keaudit.80");
  ASSERT_EQ(text.compare(0, kBanner.size(), kBanner), 0);
  // No second date line follows the banner.
  EXPECT_EQ(text.find(" D ", kBanner.size()), std::string::npos);
  // The banner plus 4 x 50 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + kWriters * kLinesEach);
}

// Group commit: while one thread's write is under way, a caller returns only once its
// line is on disk; a C line left to a later write lets its caller go on at once, and
// is on disk when the caller settles.
TEST_F(AuditTest, LinesQueuedDuringAWriteGoOutTogetherAndAreOnDiskWhenTheirCallersGoOn) {
  // Holds every write until the test allows it, so the first write can be kept under way.
  WriteGate::install();
  ASSERT_EQ(auditOpen(), 0);
  std::thread first([] { (void)auditWrite("E 1 first"); });
  // The first thread's write, carrying the banner and its line, is now held.
  ASSERT_TRUE(WriteGate::haveEntered(1));
  std::string seenByPlainCaller;
  // This caller reads the file as soon as `auditWrite` returns, so its line must already be on
  // disk.
  std::thread plain([&seenByPlainCaller] {
    (void)auditWrite("E 2 plain");
    seenByPlainCaller = readFile("keaudit.80");
  });
  bool deferredWentOn = false;
  bool unsettledBefore = false;
  std::string seenAfterSettle;
  std::thread deferred([&] {
    (void)auditWriteLater("C 3 deferred");
    // Reached although the first write is still held.
    deferredWentOn = true;
    unsettledBefore = auditUnsettled();
    // Releases every write so that `auditSettle` can finish.
    WriteGate::allowAll();
    EXPECT_EQ(auditSettle(), 0);
    EXPECT_FALSE(auditUnsettled());
    seenAfterSettle = readFile("keaudit.80");
  });
  deferred.join();
  plain.join();
  first.join();
  EXPECT_TRUE(deferredWentOn);
  EXPECT_TRUE(unsettledBefore);
  EXPECT_NE(seenByPlainCaller.find("E 2 plain\r\n"), std::string::npos) << seenByPlainCaller;
  EXPECT_NE(seenAfterSettle.find("C 3 deferred\r\n"), std::string::npos) << seenAfterSettle;
  // The first write carried the date line and its own line; the lines queued while it
  // was under way went out in at most one write each for the threads that waited.
  ASSERT_GE(WriteGate::writes.size(), 2u);
  EXPECT_EQ(WriteGate::writes[0], kBanner + "081502 E 1 first\r\n");
  const std::string text = readFile("keaudit.80");
  // The banner plus three lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// A C line that a thread passes on instead of waiting for goes out with the round
// that another thread writes for such lines: the thread goes on at once, and the
// round's writer, whether it passed its own line on or waits for it, finds a line
// owed after its write and writes once more.
TEST_F(AuditTest, ALinePassedOnIsWrittenByTheRoundUnderWay) {
  // The two ways a thread can finish a round of C lines it started: passing its own line on, or
  // settling and waiting for it. Each gives a non-zero value on success.
  const std::pair<const char *, uint64_t (*)()> writers[] = {
      {"passing its line on", [] { return auditPassOn(); }},
      {"waiting for its line", [] { return auditSettle() == 0 ? uint64_t{1} : 0; }},
  };
  ASSERT_EQ(auditOpen(), 0);
  for (const auto &[name, writeTheRound] : writers) {
    SCOPED_TRACE(name);
    WriteGate::install();
    // Its write is held, so the round's line is queued behind it.
    std::thread first([] { (void)auditWrite("E 1 first"); });
    ASSERT_TRUE(WriteGate::haveEntered(1));
    uint64_t roundResult = 0;
    std::thread round([&roundResult, writeTheRound] {
      (void)auditWriteLater("C 2 round");
      roundResult = writeTheRound();
    });
    // Releasing the first write lets the round's write start, and the gate then holds it.
    WriteGate::allow(1);
    ASSERT_TRUE(WriteGate::haveEntered(2)); // the round's own write, held

    // Queued while the round's write is held, so the call returns 0 at once and leaves the line
    // unsettled.
    EXPECT_EQ(auditWriteLater("C 3 passed on"), 0);
    EXPECT_TRUE(auditUnsettled());
    // Returns a non-zero ticket for a line not yet written, and leaves this thread with nothing
    // unsettled.
    const uint64_t passed = auditPassOn();
    EXPECT_GT(passed, 0u);
    EXPECT_FALSE(auditLineDone(passed));
    EXPECT_FALSE(auditUnsettled());

    // Lets the remaining writes through: the round's, then the one it makes for the line owed
    // after it.
    WriteGate::allow(3);
    first.join();
    round.join();
    EXPECT_GT(roundResult, 0u);
    EXPECT_TRUE(auditLineDone(passed));
    EXPECT_EQ(auditWaitForLine(passed), 0);
    // Three writes: the first, the round's own line, and the passed-on line alone.
    ASSERT_EQ(WriteGate::writes.size(), 3u);
    EXPECT_EQ(WriteGate::writes[1], "081502 C 2 round\r\n");
    EXPECT_EQ(WriteGate::writes[2], "081502 C 3 passed on\r\n");
  }
}

// A line that may be left for later but finds no write under way, nor one that has
// just ended, is written by its own call.
TEST_F(AuditTest, ALaterLineIsWrittenAtOnceWhenNoWriteIsUnderWay) {
  ASSERT_EQ(auditOpen(), 0);
  // Waiting twice the gap means no write has just ended, so the line is not left for one.
  std::this_thread::sleep_for(std::chrono::microseconds(2 * kAuditWriteGapMicroseconds));
  EXPECT_EQ(auditWriteLater("C 1 alone"), 0);
  EXPECT_FALSE(auditUnsettled());
  EXPECT_EQ(lastLine(), "081502 C 1 alone");
}

TEST_F(AuditTest, FirstDateLineFollowsTheTimeBaseInUse) {
  struct Case {
    const char *name;
    Flag auditGmt;
    Flag gmtSet;
    const char *expected;
  };
  const Case cases[] = {
      {"GMT switched off by the saved settings", 0, 1,
       "031502 D 0 19950314 Local time\r\n031502 E 1 x\r\n"},
      {"GMT wanted but no zone known", 1, 0,
       "031502 D 0 19950314 ----- Kestrum 2.40 -----\r\n031502 E 1 x\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared, with the file removed below, so the previous case's date does not carry over.
    settings.lastAuditDate[0] = '\0';
    state.gmtSet = c.gmtSet;
    setAuditSwitch(settings.auditGmt, c.auditGmt);
    unlink("keaudit.80");
    ASSERT_EQ(auditOpen(), 0);
    auditWrite("E 1 x");
    ASSERT_EQ(auditClose(), 0);
    EXPECT_EQ(readFile("keaudit.80"), c.expected);
    // Restores GMT for the next case.
    setAuditSwitch(settings.auditGmt, 1);
  }
}

TEST_F(AuditTest, SwitchesOpenTheFileWithTheFirstCategoryAndCloseItWithTheLast) {
  // The eight category switches, all turned off together below.
  SharedFlag *switches[] = {&settings.auditAccept, &state.auditSelect,   &settings.auditComplete,
                            &settings.auditInfo,   &settings.auditError, &settings.auditLimit,
                            &settings.auditFail,   &settings.auditUser};
  for (SharedFlag *field : switches)
    setAuditSwitch(*field, 0);
  EXPECT_EQ(settings.auditActive, 0);
  // With every switch off, the write is dropped yet returns 0, and no file is created.
  EXPECT_EQ(auditWrite("U 1 dropped"), 0);
  EXPECT_FALSE(fileExists("keaudit.80"));

  setAuditSwitch(state.auditSelect, 1);
  EXPECT_EQ(settings.auditActive, 1);
  EXPECT_TRUE(auditIsOpen());
  auditWrite("S 1 GET /queued");
  // Turning the last switch off closes the file, writing the queued S line first.
  setAuditSwitch(state.auditSelect, 0);
  EXPECT_FALSE(auditIsOpen());
  EXPECT_EQ(readFile("keaudit.80"), kBanner + "081502 S 1 GET /queued\r\n");
}

TEST_F(AuditTest, ASecondWriterIsRefusedAndTheServerStops) {
  int holder = open("keaudit.80", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(holder, 0);
  // Another descriptor holds an exclusive lock, as a second writer would.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(auditOpen(), 1);
  EXPECT_FALSE(auditIsOpen());
  EXPECT_STREQ(failureMessage(), "Audit file 'keaudit.80' is already in use");
  EXPECT_EQ(state.failed, 1);
  EXPECT_EQ(state.stopRequested, 1);
  EXPECT_EQ(state.exitCode, 8);
  auto messages = postedMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, UM_ALERT);
  // The alert's parameter is the failure message's own pointer.
  EXPECT_EQ(reinterpret_cast<const char *>(messages[0].second), failureMessage());
  close(holder);
}

// Write injections: each call of the audit file's write takes the next behaviour.
enum class Write { Normal, Half, NoSpace };
std::vector<Write> plan;
size_t planStep = 0;
// Takes the next step of `plan`, or a normal write once the plan runs out. NoSpace fails with
// ENOSPC; Half writes only the first half of the buffer and returns that short count.
ssize_t plannedWrite(int fd, const void *data, size_t size) {
  Write next = planStep < plan.size() ? plan[planStep++] : Write::Normal;
  if (next == Write::NoSpace) {
    errno = ENOSPC;
    return -1;
  }
  if (next == Write::Half)
    size /= 2;
  return ::write(fd, data, size);
}

TEST_F(AuditTest, WriteFailuresCloseTheFileAndReportWithoutLeavingPartialLines) {
  struct Case {
    const char *name;
    std::vector<Write> plan;
    bool fails;
  };
  // A short write followed by a normal one completes the line; a failing call fails the whole
  // write.
  const Case cases[] = {
      {"disk full", {Write::NoSpace}, true},
      {"short write, then disk full", {Write::Half, Write::NoSpace}, true},
      {"short write, then the rest", {Write::Half}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    state.failed = 0;
    state.stopRequested = 0;
    settings.lastAuditDate[0] = '\0';
    unlink("keaudit.80");
    ASSERT_EQ(auditOpen(), 0);
    ASSERT_EQ(auditWrite("E 1 before"), 0);
    std::string before = readFile("keaudit.80");

    plan = c.plan;
    planStep = 0;
    auditSystemCalls().write = plannedWrite;
    // A line of over 100 characters, so halving the write cuts it mid-line.
    int rc = auditWrite("E 2 %s", std::string(100, 'z').c_str());
    // Restored at once, so later writes in this case go through normally.
    auditSystemCalls().write = ::write;

    if (!c.fails) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(readFile("keaudit.80"), before + "081502 E 2 " + std::string(100, 'z') + "\r\n");
      EXPECT_EQ(state.failed, 0);
      ASSERT_EQ(auditClose(), 0);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(auditIsOpen());
    EXPECT_STREQ(failureMessage(), "Unable to write audit file 'keaudit.80' [rc=28]");
    EXPECT_EQ(state.stopRequested, 1);
    // Only what was there before remains: no part of the failed line stays, even after a half
    // write.
    EXPECT_EQ(readFile("keaudit.80"), before);
    // Once the failure has closed the file, further writes are dropped and still return 0.
    EXPECT_EQ(auditWrite("E 3 after"), 0);
    EXPECT_EQ(readFile("keaudit.80"), before);
  }
}

TEST_F(AuditTest, OnlyTheFirstFailureIsReportedAndItAuditsTheByteTotals) {
  ASSERT_EQ(auditOpen(), 0);
  state.counters.transactions = 3;
  state.counters.bytesSent.set(0, 5);
  // The trailing line feed is not kept in the message.
  reportFailure("first problem\n");
  reportFailure("second problem");
  EXPECT_STREQ(failureMessage(), "first problem");
  EXPECT_FALSE(auditIsOpen());
  EXPECT_EQ(readFile("keaudit.80"), "081502 D 3 19950314 GMT ----- Kestrum 2.40 -----\r\n"
                                    "081502 F 3 first problem\r\n"
                                    "081502 I 3 Bytes sent 5 received 0\r\n");
  auto messages = postedMessages();
  // A single alert: the second failure is not reported.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, UM_ALERT);
}

TEST_F(AuditTest, WithoutAFrontEndTheFailureGoesToStandardError) {
  // With no front end, the failure goes to standard error in the alert's wording.
  setFrontEnd(nullptr);
  testing::internal::CaptureStderr();
  reportFailure("Unable to start Archive thread");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Sorry, unable to continue.  [Unable to start Archive thread.]\n");
}

TEST_F(AuditTest, ErrorsAreCountedAlwaysAndAuditedWhenSwitchedOn) {
  ASSERT_EQ(auditOpen(), 0);
  setAuditSwitch(settings.auditError, 0);
  // Counted even with error auditing off, and nothing is written.
  EXPECT_EQ(reportError(42, "quiet"), 0);
  EXPECT_EQ(state.counters.errors, 1);
  EXPECT_EQ(readFile("keaudit.80"), "");

  setAuditSwitch(settings.auditError, 1);
  EXPECT_EQ(reportError(42, "%s", std::string(2000, 'm').c_str()), 0);
  EXPECT_EQ(state.counters.errors, 2);
  // The 2000-character text is cut to 1355 characters after "E 42 ".
  EXPECT_EQ(readFile("keaudit.80"), kBanner + "081502 E 42 " + std::string(1355, 'm') + "\r\n");
}

} // namespace
} // namespace audit_test
