/*
 * Tests moving the audit file to the archive. Queued lines reach the archive and a fresh audit
 * follows. A locked archive or a missing audit fails without losing lines, a stopping server
 * refuses, and the Archive thread posts its result between two refreshes.
 */
#include "audit/audit_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "audit/audit_fixture.h"

namespace audit_test {
namespace {

// The first line of a fresh audit file in these tests.
const std::string kBanner = "081502 D 0 19950314 GMT ----- Kestrum 2.40 -----\r\n";

using ArchiveTest = AuditTest;

TEST_F(ArchiveTest, PendingLinesReachTheArchiveAndANewAuditFollows) {
  ASSERT_EQ(auditOpen(), 0);
  auditWrite("E 1 written");
  auditWrite("A 2 10.0.0.2"); // still queued
  EXPECT_EQ(moveAuditToArchive(), kArchiveMoved);
  EXPECT_EQ(readFile("kearch.80"), kBanner + "081502 E 1 written\r\n081502 A 2 10.0.0.2\r\n");
  EXPECT_TRUE(auditIsOpen());
  // The move leaves the audit open and empty; its next line brings a "New audit" date line first.
  EXPECT_EQ(readFile("keaudit.80"), "");

  auditWrite("E 3 later");
  EXPECT_EQ(readFile("keaudit.80"), "081502 D 0 19950314 GMT New audit\r\n081502 E 3 later\r\n");

  std::string archived = readFile("kearch.80");
  EXPECT_EQ(moveAuditToArchive(), kArchiveMoved);
  archived += "081502 D 0 19950314 GMT New audit\r\n081502 E 3 later\r\n";
  EXPECT_EQ(readFile("kearch.80"), archived);
  // A second move with no line written since the first adds nothing.
  EXPECT_EQ(moveAuditToArchive(), kArchiveMoved);
  EXPECT_EQ(readFile("kearch.80"), archived);
}

TEST_F(ArchiveTest, AnArchiveHeldByAnotherProgramLeavesTheAuditAsItWas) {
  ASSERT_EQ(auditOpen(), 0);
  auditWrite("E 1 stays");
  int holder = open("kearch.80", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(holder, 0);
  // A non-blocking exclusive `flock` on another descriptor makes opening the archive fail.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(moveAuditToArchive(), kArchiveOpenFailed);
  close(holder);
  EXPECT_TRUE(auditIsOpen());
  // Neither file changes: the archive stays empty and the audit keeps its lines, followed by the
  // one written afterwards.
  EXPECT_EQ(readFile("kearch.80"), "");
  auditWrite("E 2 next");
  EXPECT_EQ(readFile("keaudit.80"), kBanner + "081502 E 1 stays\r\n081502 E 2 next\r\n");
}

TEST_F(ArchiveTest, NoAuditFileAndAStoppingServer) {
  // The audit file of this directory was never opened: the copy fails, the archive is
  // created empty.
  EXPECT_EQ(moveAuditToArchive(), kArchiveCopyFailed);
  EXPECT_TRUE(fileExists("kearch.80"));
  EXPECT_EQ(readFile("kearch.80"), "");
  EXPECT_STREQ(settings.lastAuditDate, "?");

  unlink("kearch.80");
  // With a stop requested, the move is refused before the archive is created.
  state.stopRequested = 1;
  EXPECT_EQ(moveAuditToArchive(), kArchiveRefused);
  EXPECT_FALSE(fileExists("kearch.80"));
}

TEST_F(ArchiveTest, TheArchiveThreadReportsItsResultToTheWindow) {
  ASSERT_EQ(auditOpen(), 0);
  auditWrite("E 1 moved by the thread");
  ASSERT_EQ(startArchiveThread(), 0);
  bool done = false;
  // Polls up to 500 times at 10 ms, about 5 s, for either result message.
  for (int i = 0; i < 500 && !done; ++i) {
    for (const auto &message : postedMessages())
      done = done || message.first == UM_ARCHIVE_DONE || message.first == UM_ARCHIVE_FAILED;
    if (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  // The final refresh follows the result.
  for (int i = 0; i < 500 && postedMessages().back().first != UM_REFRESH; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto messages = postedMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, UM_REFRESH);
  EXPECT_EQ(messages[1].first, UM_ARCHIVE_DONE);
  EXPECT_EQ(messages[2].first, UM_REFRESH);
  // `archiveRunning` is clear by the time the last refresh has been posted.
  EXPECT_EQ(state.archiveRunning, 0);
  EXPECT_EQ(readFile("kearch.80"), kBanner + "081502 E 1 moved by the thread\r\n");
}

} // namespace
} // namespace audit_test
