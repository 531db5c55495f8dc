// The close sequence: when it waits and for what, what ends the wait, the closing
// audit lines (once, and after the requesting transaction's own lines), the saves.
#include "ui/close_sequence.h"

#include <gtest/gtest.h>

#include <string>

#include "audit/audit_file.h"
#include "ui_fixture.h"

namespace {

using uitest::readFile;

// Records each host call: the last notice text, how many notices were shown, whether one is on
// screen now, and how many placement saves and loop ends there were.
class FakeCloseHost : public CloseHost {
public:
  void showCloseDelay(const char *text) noexcept override {
    notice = text;
    ++notices;
    // Only dismissCloseDelay clears this flag, so the tests can see whether the sequence took its
    // notice down again.
    noticeShown = true;
  }
  void dismissCloseDelay() noexcept override { noticeShown = false; }
  void savePlacement() noexcept override { ++placementSaves; }
  void endLoop() noexcept override { ++loopEnds; }

  std::string notice;
  int notices = 0;
  bool noticeShown = false;
  int placementSaves = 0;
  int loopEnds = 0;
};

class CloseSequenceTest : public uitest::UiFixture {
protected:
  void SetUp() override {
    UiFixture::SetUp();
    ASSERT_EQ(auditOpen(), 0);
  }
  // Reads the whole port-80 audit file back, so each check sees every line written up to that
  // moment.
  static std::string audit() { return readFile("keaudit.80"); }
  static int count(const std::string &text, const std::string &part) {
    int n = 0;
    // Resumes the search one character after each match, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  FakeCloseHost host_;
  CloseSequence close_{host_};
};

TEST_F(CloseSequenceTest, NoClientsClosesAtOnce) {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    state.counters.transactions = 41;
    state.counters.errors = 1;
    state.counters.bytesSent.add(5);
  }
  close_.begin(false);
  EXPECT_EQ(state.stopRequested, 1);
  EXPECT_EQ(host_.notices, 0);
  EXPECT_EQ(host_.loopEnds, 1);
  EXPECT_EQ(host_.placementSaves, 1);
  EXPECT_EQ(state.exitCode, 0);
  const std::string lines = audit();
  EXPECT_NE(lines.find(" I 41 Bytes sent 5 received 0\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" I 41 Close [One error]\r\n"), std::string::npos) << lines;
  EXPECT_FALSE(auditIsOpen());
  EXPECT_FALSE(uitest::UiFixture::iniValue("Settings").empty());

  // The lines are written once however often the close comes round.
  close_.begin(false);
  // Neither a second begin nor a direct call to auditClosingLines writes the closing lines again
  // once they are on disk.
  close_.auditClosingLines();
  EXPECT_EQ(count(audit(), "Close"), 1);
}

TEST_F(CloseSequenceTest, WaitsForClientsAndTheArchive) {
  struct Case {
    const char *name;
    int clients;
    bool archiving;
    bool request;
    const char *reason; // empty: no wait
  };
  // A close asked for by a filter (request true) waits while more than one client is active; the
  // requesting client alone does not hold it. An operator's close waits for any client, and both
  // kinds wait for a running archive move.
  const Case cases[] = {
      {"two clients", 2, false, false, "one or more clients are active"},
      {"one client, operator's close", 1, false, false, "one or more clients are active"},
      {"archive running", 0, true, false, "\"Move audit to archive\" is in progress"},
      {"two clients, the filter's close", 2, false, true, "one or more clients are active"},
      {"the requesting client alone", 1, false, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloseHost host;
    CloseSequence close(host);
    // Resets the shared state for each case, because every case runs against the same global
    // state.
    state.stopRequested = 0;
    state.archiveRunning = c.archiving ? 1 : 0;
    setClients(c.clients);
    close.begin(c.request);
    EXPECT_EQ(host.loopEnds, 0);
    if (c.reason[0] == '\0') {
      EXPECT_EQ(host.notices, 0);
      continue;
    }
    EXPECT_EQ(host.notice, std::string("Kestrum close delayed because ") + c.reason +
                               ".\n\nSelect 'Enter' to close immediately.\n");
    EXPECT_TRUE(close.delayed());
    // A second close while the first is waiting adds no notice, so notices stays at 1.
    close.begin(c.request); // a second close while waiting shows nothing new
    EXPECT_EQ(host.notices, 1);
  }
  state.archiveRunning = 0;
}

// closingCheck ends the wait only when the client count reaches 0. At 1 it neither ends the loop
// nor writes a Close line, and at 0 it takes the notice down and writes Close exactly once.
TEST_F(CloseSequenceTest, EndsByItselfWhenTheLastClientEnds) {
  setClients(2);
  close_.begin(false);
  ASSERT_TRUE(host_.noticeShown);
  setClients(1);
  close_.closingCheck();
  EXPECT_EQ(host_.loopEnds, 0);
  EXPECT_EQ(audit().find("Close"), std::string::npos);

  setClients(0);
  close_.closingCheck();
  EXPECT_FALSE(host_.noticeShown);
  EXPECT_FALSE(close_.delayed());
  EXPECT_GE(host_.loopEnds, 1);
  EXPECT_EQ(count(audit(), "Close"), 1);
}

TEST_F(CloseSequenceTest, EnterClosesAtOnce) {
  setClients(3);
  close_.begin(false);
  close_.insistNow();
  EXPECT_EQ(host_.loopEnds, 1);
  EXPECT_FALSE(close_.delayed());
  EXPECT_EQ(count(audit(), "Close"), 1);
  close_.insistNow(); // nothing is waiting any more
  EXPECT_EQ(host_.loopEnds, 1);
}

// A filter's close sets exit code 1 at once but waits for its own transaction to end. The
// transaction's C line must therefore come before the I Close line in the audit.
TEST_F(CloseSequenceTest, FilterCloseEndsAfterItsTransactionWithCodeOne) {
  setClients(1);
  close_.begin(true);
  EXPECT_EQ(state.exitCode, 1);
  EXPECT_EQ(host_.loopEnds, 0);
  // The requesting transaction still writes its own completion line.
  ASSERT_EQ(auditWrite("C 7 Completed"), 0);
  close_.closingCheck();
  EXPECT_EQ(host_.loopEnds, 0);

  setClients(0);
  close_.closingCheck();
  EXPECT_EQ(host_.loopEnds, 1);
  const std::string lines = audit();
  const size_t completed = lines.find(" C 7 Completed");
  const size_t closed = lines.find(" I 0 Close\r\n");
  ASSERT_NE(completed, std::string::npos) << lines;
  ASSERT_NE(closed, std::string::npos) << lines;
  EXPECT_LT(completed, closed);
}

// After a failure, begin ends the loop at once even with 4 clients active. A separate sequence's
// closingCheck then saves the placement but does not end the loop.
TEST_F(CloseSequenceTest, AFailureDoesNotWait) {
  setClients(4);
  state.failed = 1;
  close_.begin(false);
  EXPECT_EQ(host_.notices, 0);
  EXPECT_EQ(host_.loopEnds, 1);

  // The closing check never ends the loop after a failure: the alert's close does.
  FakeCloseHost host;
  CloseSequence close(host);
  setClients(0);
  close.closingCheck();
  EXPECT_EQ(host.loopEnds, 0);
  EXPECT_EQ(host.placementSaves, 1);
}

} // namespace
