// The window's behaviour without a toolkit: refresh coalescing, connection tones,
// menu commands, the posted messages, a dropped colour and the close.
#include "ui/window_logic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audit/audit_file.h"
#include "core/colour_names.h"
#include "core/front_end.h"
#include "ui_fixture.h"

namespace {

using uitest::RecordingHost;

// Each test gets a recording host and a logic bound to it. startArchive is replaced by a function
// returning 0, which MoveAuditToArchive treats as a start that worked; -1 stands for a failed
// start.
class WindowLogicTest : public uitest::UiFixture {
protected:
  void SetUp() override {
    UiFixture::SetUp();
    logic_.startArchive = []() noexcept { return 0; };
  }
  // Delivers one message as another thread would post it, and what follows from it.
  void deliver(int message, intptr_t mp1 = 0) {
    // Posting through the host and pumping copies the toolkit loop. Messages the logic posts while
    // handling this one are handled too, until the queue is empty.
    host_.post(message, mp1);
    host_.pump(logic_);
  }
  // The refresh timer fires and its refresh is handled.
  void fireTimer() {
    // The assertion stops a test that fires a timer the logic never started.
    ASSERT_TRUE(host_.timerRunning);
    logic_.timerFired();
    host_.pump(logic_);
  }

  RecordingHost host_;
  WindowLogic logic_{host_};
};

// With no connection change pending, a refresh repaints at once and starts no timer.
TEST_F(WindowLogicTest, IdleRefreshRepaintsAtOnce) {
  deliver(UM_REFRESH);
  EXPECT_EQ(host_.repaints, 1);
  EXPECT_EQ(host_.timerStarts, 0);
}

// Each millisecond the shared count rises before its connection message is delivered. The timer is
// fired once kRefreshMs have passed since it was first seen running.
TEST_F(WindowLogicTest, BurstOfAThousandConnectionsGivesFewRepaints) {
  // One arrival a millisecond for a second, each counted by the Run thread first;
  // the timer fires 150 ms after it started.
  int startedAt = -1;
  for (int ms = 0; ms < 1000; ++ms) {
    setClients(ms + 1);
    deliver(UM_CONNECTION, 1);
    deliver(UM_REFRESH); // the Run thread's own refresh
    if (host_.timerRunning && startedAt < 0)
      startedAt = ms;
    if (host_.timerRunning && ms - startedAt >= kRefreshMs) {
      fireTimer();
      startedAt = -1;
    }
  }
  // The window's own count is the sum of all the deltas it was given.
  EXPECT_EQ(logic_.windowClients(), 1000);
  EXPECT_EQ(host_.timerMs, kRefreshMs);
  EXPECT_GE(host_.repaints, 5);
  // Repaints are bounded by one per timer period plus two; with a 150 ms period that is 1000 / 150
  // + 2 = 8.
  EXPECT_LE(host_.repaints, 1000 / kRefreshMs + 2);
  // The last state is shown when the pending timer fires.
  const int before = host_.repaints;
  // The last timer started in the loop has not yet fired; firing it shows the final count and
  // stops the timer.
  fireTimer();
  EXPECT_EQ(host_.repaints, before + 1);
  EXPECT_FALSE(host_.timerRunning);
}

// Connection deltas alone only start the timer. These cases set what the timer's refresh does: 5
// against 5 repaints, 5 against 7 waits, a lone arrival against 7 repaints, and a departure
// against 3 does not.
TEST_F(WindowLogicTest, RepaintsOnlyWhenTheCountHasCaughtUp) {
  struct Case {
    const char *name;
    int deltas;     // the window's count after the deltas
    int shared;     // `clients`
    bool repainted; // by the timer's refresh
  };
  const Case cases[] = {
      {"caught up", 5, 5, true},
      {"behind", 5, 7, false},
      {"one is enough", 1, 7, true},
      {"negative never counts", -1, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    WindowLogic logic(host);
    setClients(c.shared);
    // The number of messages is the size of the delta, and its sign sets each message to +1 or -1.
    for (int i = 0; i < (c.deltas < 0 ? -c.deltas : c.deltas); ++i)
      host.post(UM_CONNECTION, c.deltas < 0 ? -1 : 1);
    host.pump(logic);
    EXPECT_EQ(host.repaints, 0); // waiting for the timer
    ASSERT_TRUE(host.timerRunning);
    logic.timerFired();
    host.pump(logic);
    EXPECT_EQ(host.repaints, c.repainted ? 1 : 0);
    // In every case the timer's refresh leaves no timer running.
    EXPECT_FALSE(logic.refreshTimerRunning());
  }
}

// When the last departure arrives and the shared count is 0, the timer stops and the window
// repaints once.
TEST_F(WindowLogicTest, TimerStopsWhenTheLastConnectionEnds) {
  setClients(1);
  deliver(UM_CONNECTION, 1);
  ASSERT_TRUE(host_.timerRunning);
  setClients(0);
  deliver(UM_CONNECTION, -1);
  EXPECT_FALSE(host_.timerRunning);
  EXPECT_FALSE(logic_.refreshTimerRunning());
  EXPECT_EQ(host_.repaints, 1);
}

// state.sounds and settings.soundAll are read while the messages are handled, so they are set
// before pumping. The departure never sounds, and the arrivals use pitch indices 0, 1 and 2.
TEST_F(WindowLogicTest, ConnectionTones) {
  struct Case {
    const char *name;
    Flag sounds, soundAll;
    std::vector<int> tones; // for three arrivals and one departure
  };
  const Case cases[] = {
      {"sounds off", 0, 1, {}},
      {"first connection only", 1, 0, {415}},
      {"every connection", 1, 1, {415, 439, 465}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    WindowLogic logic(host);
    state.sounds = c.sounds;
    settings.soundAll = c.soundAll;
    for (int delta : {1, 1, 1, -1})
      host.post(UM_CONNECTION, delta);
    host.pump(logic);
    EXPECT_EQ(host.tones, c.tones);
  }
}

// Each reset clears only its own counter, and reset-all clears all four. Resetting transactions
// copies the 12 into transactionsAtReset instead of zeroing it. Every reset posts UM_REFRESH
// through the front end, recorded in uitest::posted rather than in the host's queue.
TEST_F(WindowLogicTest, MenuCommands) {
  struct Case {
    int id;
    const char *what;
  };
  const Case resets[] = {
      {kCommandResetErrors, "errors"}, {kCommandResetLimits, "limits"},
      {kCommandResetPeak, "peak"},     {kCommandResetTransactions, "transactions"},
      {kCommandResetAll, "all"},
  };
  for (const Case &c : resets) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(stateLock);
      state.counters.errors = 3;
      state.counters.limits = 2;
      state.counters.peakClients = 9;
      state.counters.transactions = 12;
      state.counters.transactionsAtReset = 0;
    }
    // Cleared so that the last posted message can only come from this command.
    uitest::posted.clear();
    logic_.command(c.id);
    const StatisticsCounters &k = state.counters;
    const bool all = c.id == kCommandResetAll;
    EXPECT_EQ(k.errors == 0, all || c.id == kCommandResetErrors);
    EXPECT_EQ(k.limits == 0, all || c.id == kCommandResetLimits);
    EXPECT_EQ(k.peakClients == 0, all || c.id == kCommandResetPeak);
    EXPECT_EQ(k.transactionsAtReset == 12, all || c.id == kCommandResetTransactions);
    ASSERT_FALSE(uitest::postedMessages().empty());
    EXPECT_EQ(uitest::postedMessages().back().first, UM_REFRESH);
  }

  // Close only queues kCloseMessage. The queue is emptied unpumped so the close never runs.
  logic_.command(kCommandClose);
  ASSERT_EQ(host_.queue.size(), 1u);
  EXPECT_EQ(host_.queue.front().first, kCloseMessage);
  host_.queue.clear();

  logic_.command(kCommandOptions);
  EXPECT_EQ(host_.optionsOpened, 1);

  // About reaches the box only through a queued message, hence the pump. rfind at position 0 tests
  // the prefix.
  logic_.command(kCommandAbout);
  host_.pump(logic_);
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0].rfind("information|Help about Kestrum 2.40  [64-bit]|This program runs "
                                 "a World-Wide Web or Gopher server, using a Rexx filter.",
                                 0),
            0u);
}

// Starting the archive disables its menu item. A failure shows a warning and enables the item
// again. Completion enables it again too, so three changes are recorded.
TEST_F(WindowLogicTest, MoveAuditToArchive) {
  logic_.command(kCommandMoveAudit);
  ASSERT_EQ(host_.menuChanges.size(), 1u);
  EXPECT_EQ(host_.menuChanges[0], std::make_pair(int(kCommandMoveAudit), false));
  EXPECT_EQ(state.failed, 0);

  deliver(UM_ARCHIVE_FAILED);
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0], "warning|Kestrum archive file in use|Sorry, could not copy to "
                            "archive.  Try again later?");
  EXPECT_EQ(host_.menuChanges.back(), std::make_pair(int(kCommandMoveAudit), true));
  deliver(UM_ARCHIVE_DONE);
  EXPECT_EQ(host_.menuChanges.size(), 3u);

  // A thread that cannot start is a failure; the item stays disabled.
  logic_.startArchive = []() noexcept { return -1; };
  logic_.command(kCommandMoveAudit);
  EXPECT_EQ(state.failed, 1);
  EXPECT_STREQ(failureMessage(), "Unable to start Archive thread");
  EXPECT_EQ(host_.menuChanges.back(), std::make_pair(int(kCommandMoveAudit), false));
}

// 0 hides the bar and 1 shows it, and each is stored in settings.menuBar. Asking for the state the
// bar already has does not call the host, so two hides give one change.
TEST_F(WindowLogicTest, MenuBarAndHide) {
  deliver(UM_MENU_BAR, 0);
  EXPECT_FALSE(host_.menuBar);
  EXPECT_EQ(settings.menuBar, 0);
  deliver(UM_MENU_BAR, 0);
  EXPECT_EQ(host_.menuBarChanges, 1);
  deliver(UM_MENU_BAR, 1);
  EXPECT_TRUE(host_.menuBar);
  EXPECT_EQ(settings.menuBar, 1);

  // A hide request reaches the host only when it differs from the state the frame last reported.
  // Of these four requests, only the first and the last give calls, true and then false.
  deliver(UM_HIDE, 1);
  deliver(UM_HIDE, 0); // `hidden` changes only when the frame reports it
  logic_.frameMinimised(true);
  EXPECT_EQ(state.hidden, 1);
  deliver(UM_HIDE, 1);
  deliver(UM_HIDE, 0);
  EXPECT_EQ(host_.minimiseRequests, (std::vector<bool>{true, false}));
  logic_.frameMinimised(false);
  EXPECT_EQ(state.hidden, 0);
}

// The alert text is put in brackets with a full stop, and the close is queued only after the
// operator answers.
TEST_F(WindowLogicTest, AlertThenClose) {
  deliver(UM_ALERT, reinterpret_cast<intptr_t>("Disk full"));
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0],
            "alert|Kestrum resource unavailable...|Sorry, unable to continue.  [Disk full.]");
  EXPECT_TRUE(host_.queue.empty()); // the close waits for the operator
  logic_.alertAnswered();
  ASSERT_EQ(host_.queue.size(), 1u);
  EXPECT_EQ(host_.queue.front().first, kCloseMessage);

  // With QUIETFAIL there is no box: the close follows at once, without waiting for
  // clients since the failure is set.
  RecordingHost host;
  WindowLogic logic(host);
  state.quietFail = 1;
  state.failed = 1;
  setClients(2);
  host.post(UM_ALERT, reinterpret_cast<intptr_t>("Disk full"));
  host.pump(logic);
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_FALSE(host.closeNoticeShown);
  EXPECT_EQ(host.loopEnds, 1);
}

// A close with clients shows the notice and waits. The refresh after the count falls to 0
// dismisses it and ends the loop. The placement is saved from the host's frame (10 20 600 200),
// and the state word is followed by the default background's colour name.
TEST_F(WindowLogicTest, CloseWaitsForClientsThenSavesThePlacement) {
  setClients(2);
  logic_.command(kCommandClose);
  host_.pump(logic_);
  EXPECT_TRUE(host_.closeNoticeShown);
  EXPECT_EQ(host_.loopEnds, 0);
  setClients(0);
  deliver(UM_REFRESH);
  EXPECT_FALSE(host_.closeNoticeShown);
  EXPECT_GE(host_.loopEnds, 1);
  EXPECT_EQ(iniValue("WinPos"), "10 20 600 200");
  char colour[40];
  EXPECT_EQ(iniValue("WinState"), std::string("RESTORE ") + colourName(0xD0D0D0, colour));
}

// Answering the notice ends the loop without waiting for clients, and a second close signal while
// waiting does the same.
TEST_F(WindowLogicTest, EnterInTheCloseNoticeClosesAtOnce) {
  setClients(2);
  deliver(kCloseMessage);
  ASSERT_TRUE(host_.closeNoticeShown);
  logic_.closeNoticeAnswered();
  EXPECT_EQ(host_.loopEnds, 1);
  // A second close signal while the close waits does the same.
  RecordingHost host;
  WindowLogic logic(host);
  logic.closeSignal();
  host.pump(logic);
  ASSERT_TRUE(host.closeNoticeShown);
  logic.closeSignal();
  EXPECT_EQ(host.loopEnds, 1);
}

// A close requested while one client remains shows no notice. The loop ends when that client's
// departure arrives, with exit code 1.
TEST_F(WindowLogicTest, FilterCloseFromTheOnlyClient) {
  setClients(1);
  deliver(UM_CLOSE_REQUEST);
  EXPECT_FALSE(host_.closeNoticeShown);
  EXPECT_EQ(host_.loopEnds, 0);
  setClients(0);
  deliver(UM_CONNECTION, -1);
  EXPECT_EQ(host_.loopEnds, 1);
  EXPECT_EQ(state.exitCode, 1);
}

// 0x1000000 does not fit in 24 bits and is ignored, so nothing is stored or written. A valid
// colour is stored and a refresh is queued. Because the frame is minimised, only WinState is
// written, with MIN and the colour name, and WinPos is left unwritten.
TEST_F(WindowLogicTest, DroppedColourIsSavedByName) {
  host_.frame = FramePosition{true, false, 0, 0, 0, 0}; // minimised: the state alone
  logic_.colourDropped(0x1000000);
  EXPECT_EQ(windowPlacement.backgroundColour, 0xD0D0D0u);
  EXPECT_TRUE(iniValue("WinState").empty());

  logic_.colourDropped(0x102030);
  EXPECT_EQ(windowPlacement.backgroundColour, 0x102030u);
  ASSERT_EQ(host_.queue.size(), 1u);
  EXPECT_EQ(host_.queue.front(), std::make_pair(int(UM_REFRESH), intptr_t{0}));
  char colour[40];
  EXPECT_EQ(iniValue("WinState"), std::string("MIN ") + colourName(0x102030, colour));
  EXPECT_TRUE(iniValue("WinPos").empty());
}

// The title carries the port set here. State words are matched regardless of case, and an empty
// word counts as restored. Minimised sets state.hidden and never surfaces; otherwise surfacing
// follows settings.surface.
TEST_F(WindowLogicTest, InitWindowSetsTitleAndShowsTheFrame) {
  struct Case {
    const char *name;
    const char *stateWord;
    Flag surface;
    bool minimised, maximised, surfaced;
  };
  const Case cases[] = {
      {"restored and surfaced", "RESTORE", 1, false, false, true},
      {"not surfaced", "", 0, false, false, false},
      {"maximised", "max", 1, false, true, true},
      {"minimised: hidden, never surfaced", "Min", 1, true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    WindowLogic logic(host);
    state.hidden = 0;
    state.port = 8080;
    settings.surface = c.surface;
    snprintf(windowPlacement.windowStateWord, sizeof windowPlacement.windowStateWord, "%s",
             c.stateWord);
    deriveStartNames(0);
    host.post(UM_INIT_WINDOW, 0);
    host.pump(logic);
    EXPECT_EQ(host.title, "Kestrum  [HTTP, port 8080]");
    ASSERT_EQ(host.frameShows, 1);
    EXPECT_EQ(host.shown.minimised, c.minimised);
    EXPECT_EQ(host.shown.maximised, c.maximised);
    EXPECT_EQ(host.shown.surface, c.surfaced);
    EXPECT_EQ(state.hidden, c.minimised ? 1 : 0);
  }
}

// The saved Settings value begins with the version, the fixture's port 80 and the client limit 33.
TEST_F(WindowLogicTest, SaveSettingsMessage) {
  settings.limitClients = 33;
  deliver(UM_SAVE_SETTINGS);
  EXPECT_EQ(iniValue("Settings").rfind("Kestrum 2.40 80 33 ", 0), 0u);
}

} // namespace
