// The options notebook without a toolkit: the page table, the dialog's place, and
// each page's rules driven through a recording page host.
#include "ui/notebook_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/server_state.h"
#include "core/settings_table.h"
#include "page_host.h"
#include "ui_fixture.h"

namespace {

// Gives the table index of the page built from template `dialog`, or -1 when no row has that
// template.
int pageIndexOf(int dialog) {
  for (int i = 0; i < kNotebookPages; ++i)
    if (kNotebookPageTable[i].dialog == dialog)
      return i;
  return -1;
}

class NotebookPageTest : public uitest::UiFixture {
protected:
  // Opens the page of template `dialog` as the notebook does: init, then the refresh
  // it posts to itself.
  void open(int dialog) {
    page_ = makeNotebookPage(pageIndexOf(dialog), host_);
    ASSERT_NE(page_, nullptr);
    page_->init();
    page_->refresh();
  }
  // Types `text` into the field `id` (replacing its text), as key strokes do.
  void type(int id, const char *text) {
    page_->fieldLeft(id);
    host_.texts[id] = text;
    page_->keyStroke();
  }

  RecordingPageHost host_;
  std::unique_ptr<NotebookPage> page_;
};

// Eight pages are in use with the test page and seven without it. The test page is the one
// dropped, so no other page depends on the flag. Page 4, the second Limits page, has no tab of its
// own, and its status line counts it as page 2 of 2.
TEST(NotebookTable, TabsStatusLinesAndTheTestPage) {
  int withTest = 0;
  int withoutTest = 0;
  for (int i = 0; i < kNotebookPages; ++i) {
    withTest += notebookPageInUse(i, true) ? 1 : 0;
    withoutTest += notebookPageInUse(i, false) ? 1 : 0;
  }
  EXPECT_EQ(withTest, 8);
  EXPECT_EQ(withoutTest, 7);
  EXPECT_FALSE(notebookPageInUse(kTestPageIndex, false));

  struct Case {
    int index;
    bool tab;
    const char *status;
  };
  const Case cases[] = {
      {0, true, " Response options"},
      {3, true, " Limits options [page 1 of 2]"},
      {4, false, " Limits options [page 2 of 2]"},
      {5, true, " DataDir option"},
      {7, true, " Test options"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(notebookPageHasTab(c.index), c.tab);
    char line[64];
    notebookStatusLine(c.index, line, sizeof line);
    EXPECT_STREQ(line, c.status);
  }
}

TEST(NotebookTable, PlacedOnceAtTheFirstOpening) {
  notebookPlacement = NotebookPlacement{};
  // The first call fixes the placement: here x 8, y 100 and cx 400. Later calls return that
  // placement until it is reset, which the second call's arguments show.
  const NotebookPlacement first = placeNotebook(100, 400, 300);
  EXPECT_EQ(first.x, 8);
  EXPECT_EQ(first.y, 100);
  // The main window moved since: the notebook stays where it first stood.
  const NotebookPlacement second = placeNotebook(500, 600, 700);
  EXPECT_EQ(second.y, 100);
  EXPECT_EQ(second.cx, 400);
  notebookPlacement = NotebookPlacement{};
  // After a reset, a negative first argument of -30 is raised to y 2.
  EXPECT_EQ(placeNotebook(-30, 1, 1).y, 2);
  notebookPlacement = NotebookPlacement{};
}

// Multiples of 20 up to 100 get a label in seconds, with 20 shown as "0.2", and tick 7. Other
// multiples of 10 get tick 10 and no label. The marks for 4 and 7 are ticks 3 and 0.
TEST(NotebookTable, SliderMarks) {
  struct Case {
    int increment;
    const char *label;
    int tick;
  };
  const Case cases[] = {{0, "0", 7},  {20, "0.2", 7}, {100, "1", 7}, {10, "", 10},
                        {50, "", 10}, {4, "", 3},     {7, "", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.increment);
    const SliderMark mark = responseSliderMark(c.increment);
    EXPECT_STREQ(mark.label.c_str(), c.label);
    EXPECT_EQ(mark.tick, c.tick);
  }
}

// The steps run in order on one page, so each starts from the fields the earlier steps left. Total
// and inactive are checked against each other. The wait field is read to ten characters, so
// "12345678901" is reported as '1234567890'.
TEST_F(NotebookPageTest, LimitsChecksEveryKeyStroke) {
  open(200);
  EXPECT_EQ(host_.texts[kLimitsClients], "20");
  EXPECT_EQ(host_.texts[kLimitsInactive], "60");
  EXPECT_FALSE(host_.enabled[kLimitsApply]);

  // Each step types into one field and sees the message, the field's colour and Apply.
  struct Step {
    const char *name;
    int field;
    const char *text;
    const char *message;
    bool apply;
  };
  const Step steps[] = {
      {"no clients", kLimitsClients, "0", "'0' is not valid for maximum clients.", false},
      {"clients again", kLimitsClients, "20", "", true},
      {"warning over 100", kLimitsWarning, "101",
       "'101' is not a valid warning threshold percentage.", false},
      {"warning 0", kLimitsWarning, "0", "", true},
      {"files 0", kLimitsFiles, "0", "'0' is not valid for maximum files per client.", false},
      {"files 100", kLimitsFiles, "100", "", true},
      {"total below inactive", kLimitsTotal, "30",
       "Total client timeout must be larger than, or the same as, inactive timeout.", false},
      {"no total limit", kLimitsTotal, "0", "", true},
      {"total 600", kLimitsTotal, "600", "", true},
      {"inactive above total", kLimitsInactive, "700",
       "Inactive timeout must be smaller than, or the same as, total client timeout.", false},
      {"inactive no number", kLimitsInactive, "abc",
       "'abc' seconds is not a valid inactive timeout for clients.", false},
      {"inactive 60", kLimitsInactive, "60", "", true},
      {"wait negative", kLimitsWait, "-1", "'-1' seconds is not valid for startup wait for TCP/IP.",
       false},
      {"wait cut at ten characters", kLimitsWait, "12345678901",
       "'1234567890' seconds is not valid for startup wait for TCP/IP.", false},
      {"wait 30", kLimitsWait, "30", "", true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    type(s.field, s.text);
    EXPECT_EQ(host_.texts[kLimitsMessage], s.message);
    // A field is marked wrong exactly when a message is shown, and right otherwise.
    EXPECT_EQ(host_.colours[s.field], s.message[0] != '\0' ? kFieldWrong : kFieldRight);
    EXPECT_EQ(host_.enabled[kLimitsApply], s.apply);
  }
}

// A conflict flagged on the total field is cleared when the inactive field is changed to agree
// with it.
TEST_F(NotebookPageTest, LimitsConflictClearsOnTheOtherField) {
  open(200);
  type(kLimitsTotal, "30"); // below the inactive 60
  EXPECT_EQ(host_.colours[kLimitsTotal], kFieldWrong);
  type(kLimitsInactive, "20"); // now consistent: the total turns black again
  EXPECT_EQ(host_.colours[kLimitsTotal], kFieldRight);
  EXPECT_TRUE(host_.enabled[kLimitsApply]);
}

// Apply stores each valid field through the settings table. The out-of-range warning 500 leaves
// the setting at 75, one save follows, and Apply is disabled afterwards.
TEST_F(NotebookPageTest, LimitsApplyStoresThroughTheTableAndSaves) {
  open(200);
  type(kLimitsClients, "50");
  type(kLimitsTotal, "900");
  type(kLimitsInactive, "90");
  host_.texts[kLimitsWarning] = "500"; // out of range: the setting stays
  page_->control(kLimitsApply);
  EXPECT_EQ(settings.limitClients, 50);
  EXPECT_EQ(settings.limitTimeTotal, 900);
  EXPECT_EQ(settings.limitTimeInactive, 90);
  EXPECT_EQ(settings.limitWarning, 75);
  EXPECT_FALSE(host_.enabled[kLimitsApply]);
  EXPECT_EQ(host_.saves, 1);

  // A total below the inactive time keeps both settings.
  host_.texts[kLimitsTotal] = "10";
  host_.texts[kLimitsInactive] = "20";
  // With a total of 10 below an inactive time of 20, apply stores neither value, so the earlier
  // 900 and 90 remain.
  page_->apply();
  EXPECT_EQ(settings.limitTimeTotal, 900);
  EXPECT_EQ(settings.limitTimeInactive, 90);
}

// A refresh shows the stored value over the text being typed. The 77 stored through the
// LIMITCLIENTS entry replaces the wrong "0" and turns the field right again.
TEST_F(NotebookPageTest, LimitsRefreshShowsAChangeMadeElsewhere) {
  open(200);
  type(kLimitsClients, "0"); // being typed, wrong
  storeSettingNumber(*findSetting("LIMITCLIENTS"), 77);
  page_->refresh();
  EXPECT_EQ(host_.texts[kLimitsClients], "77");
  EXPECT_EQ(host_.colours[kLimitsClients], kFieldRight);
  // A typed timeout that differs from its setting is put back by a refresh.
  type(kLimitsTotal, "1200");
  page_->refresh();
  // The typed 1200 differs from the stored total, so the refresh puts back the stored 600.
  EXPECT_EQ(host_.texts[kLimitsTotal], "600");
}

// shutdown applies pending input only while it is valid; after the invalid "0", the 9 stored
// earlier stays.
TEST_F(NotebookPageTest, LimitsShutdownAppliesPendingValidInput) {
  open(200);
  type(kLimitsFiles, "9");
  page_->shutdown();
  EXPECT_EQ(settings.limitFiles, 9);
  type(kLimitsFiles, "0"); // invalid: Apply disabled, nothing applied
  page_->shutdown();
  EXPECT_EQ(settings.limitFiles, 9);
}

// The second Limits page shows kilobytes and stores bytes, so 20 is stored as 20000. A body of 0
// is accepted but a header of 0 is not, and Apply stays off while any field is wrong.
TEST_F(NotebookPageTest, SecondLimitsPageInKilobytes) {
  open(270);
  EXPECT_EQ(host_.texts[kLimits2Header], "10");
  EXPECT_EQ(host_.texts[kLimits2Body], "50");
  type(kLimits2Header, "0");
  EXPECT_EQ(host_.texts[kLimits2Message], "'0' is not valid for maximum header kiloBytes.");
  EXPECT_FALSE(host_.enabled[kLimits2Apply]);
  type(kLimits2Body, "0");
  EXPECT_EQ(host_.texts[kLimits2Message], "");
  EXPECT_FALSE(host_.enabled[kLimits2Apply]); // the header is still wrong
  type(kLimits2Header, "20");
  EXPECT_TRUE(host_.enabled[kLimits2Apply]);
  page_->control(kLimits2Apply);
  EXPECT_EQ(settings.limitHeader, 20000);
  EXPECT_EQ(settings.limitBody, 0);
  EXPECT_EQ(host_.saves, 1);
}

// Only an existing directory given by its full path is accepted; a file, a relative name and an
// empty field are refused. The stored value gets a trailing slash, so "/www" becomes "/www/".
TEST_F(NotebookPageTest, DataDirAcceptsOnlyAnAbsoluteDirectory) {
  std::filesystem::create_directory(directory_ + "/www");
  std::ofstream(directory_ + "/www/file.txt") << "x";
  open(350);
  const std::string refused = "You must enter the full path of a directory [perhaps: /srv/kehttp/]";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {{directory_ + "/www", true},
                        {directory_ + "/www/", true},
                        {directory_ + "/www/file.txt", false},
                        {"www", false},
                        {"", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    type(kDataDirField, c.text.c_str());
    EXPECT_EQ(host_.texts[kDataDirMessage], c.valid ? "" : refused);
    EXPECT_EQ(host_.colours[kDataDirField], c.valid ? kFieldRight : kFieldWrong);
    EXPECT_EQ(host_.enabled[kDataDirApply], c.valid);
  }
  type(kDataDirField, (directory_ + "/www").c_str());
  page_->control(kDataDirApply);
  EXPECT_EQ(std::string(settings.dataDir), directory_ + "/www/");
  EXPECT_EQ(host_.saves, 1);
}

// A bare name gets ".80" added, while a name with its own extension keeps it, and the file must
// exist in the current directory. Names with '/' or ':' are refused, and a name of only blanks
// counts as none. The stored setting holds the name, while state.currentFilter holds the full
// path.
TEST_F(NotebookPageTest, FilterNamesAndTheirMessages) {
  std::ofstream("myfilt.80") << "exit 0\n";
  std::ofstream("other.rex") << "exit 0\n";
  open(400);
  struct Case {
    const char *text;
    const char *message;
    bool valid;
  };
  const Case cases[] = {
      {"myfilt", "'myfilt.80' is valid", true},
      {"other.rex", "'other.rex' is valid", true},
      {"a/b", "Filter names may not include a '/'", false},
      {"c:x", "Filter names may not include a ':'", false},
      {"", "No name given", false},
      {"   ", "No name given", false},
      {"nothere", "'nothere.80' could not be found, or is an invalid file name", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    type(kFilterField, c.text);
    EXPECT_EQ(host_.texts[kFilterMessage], c.message);
    EXPECT_EQ(host_.colours[kFilterField], c.valid ? kFieldRight : kFieldWrong);
    EXPECT_EQ(host_.enabled[kFilterApply], c.valid);
  }
  type(kFilterField, "myfilt");
  page_->control(kFilterApply);
  EXPECT_STREQ(settings.filter, "myfilt.80");
  ASSERT_NE(state.currentFilter, nullptr);
  EXPECT_EQ(*state.currentFilter, directory_ + "/myfilt.80");
  EXPECT_EQ(host_.saves, 1);
  // Applying the same name again changes and saves nothing.
  page_->apply();
  EXPECT_EQ(host_.saves, 1);
}

// The audit switches act when clicked, without Apply, and each click saves. The GMT control is
// enabled only while state.gmtSet is on, which shows after a refresh.
TEST_F(NotebookPageTest, AuditSwitchesActAtOnce) {
  state.gmtSet = 0;
  open(300);
  EXPECT_TRUE(host_.checked[311]);
  EXPECT_FALSE(host_.checked[312]);
  EXPECT_FALSE(host_.enabled[kAuditGmt]);
  host_.checked[311] = false;
  page_->control(311);
  EXPECT_EQ(settings.auditInfo, 0);
  host_.checked[312] = true;
  page_->control(312);
  EXPECT_EQ(state.auditSelect, 1);
  EXPECT_EQ(host_.saves, 2);
  state.gmtSet = 1;
  page_->refresh();
  EXPECT_TRUE(host_.enabled[kAuditGmt]);
}

// Turning sounds off disables both note choices. Turning it back on restores the earlier choice.
// NoFilter stays disabled while fast file is off, and CallFilter becomes usable once fast file is
// on. The menu-bar switch posts UM_MENU_BAR with 0 as mp1. Each of the seven clicks saves once.
TEST_F(NotebookPageTest, GeneralEnablesTheChoicesWithTheirSwitch) {
  state.sounds = 1;
  settings.soundAll = 0;
  open(450);
  EXPECT_TRUE(host_.checked[kGeneralNoteFirst]);
  EXPECT_TRUE(host_.enabled[kGeneralNotesAll]);
  EXPECT_FALSE(host_.enabled[kGeneralNoFilter]); // the cache is off

  host_.checked[kGeneralSounds] = false;
  page_->control(kGeneralSounds);
  EXPECT_EQ(state.sounds, 0);
  EXPECT_FALSE(host_.enabled[kGeneralNoteFirst]);
  EXPECT_FALSE(host_.enabled[kGeneralNotesAll]);
  host_.checked[kGeneralSounds] = true;
  page_->control(kGeneralSounds);
  EXPECT_TRUE(host_.enabled[kGeneralNotesAll]);
  EXPECT_TRUE(host_.checked[kGeneralNoteFirst]); // the previous choice

  host_.checked[kGeneralNotesAll] = true;
  host_.checked[kGeneralNoteFirst] = false;
  page_->control(kGeneralNotesAll);
  EXPECT_EQ(settings.soundAll, 1);

  host_.checked[kGeneralFastFile] = true;
  page_->control(kGeneralFastFile);
  EXPECT_EQ(state.fastFile, 1);
  EXPECT_TRUE(host_.enabled[kGeneralCallFilter]);
  host_.checked[kGeneralCallFilter] = true;
  page_->control(kGeneralCallFilter);
  EXPECT_EQ(state.fastFilter, 1);

  host_.checked[kGeneralSurface] = false;
  page_->control(kGeneralSurface);
  EXPECT_EQ(settings.surface, 0);

  host_.checked[kGeneralMenuBar] = false;
  page_->control(kGeneralMenuBar);
  bool asked = false;
  for (const auto &[message, mp1] : uitest::postedMessages())
    asked = asked || (message == UM_MENU_BAR && mp1 == 0);
  EXPECT_TRUE(asked);
  EXPECT_EQ(host_.saves, 7);
}

TEST_F(NotebookPageTest, TestFlags) {
  open(500);
  // Maps each test check box to the shared flag it sets.
  const std::pair<int, SharedFlag *> flags[] = {
      {511, &state.trace}, {512, &state.diag}, {513, &state.diag2}, {514, &state.diagMsg}};
  for (const auto &[id, flag] : flags) {
    SCOPED_TRACE(id);
    host_.checked[id] = true;
    page_->control(id);
    EXPECT_EQ(*flag, 1);
  }
}

// The slider shows the goal in hundredths of a second: a goal of 333 ms sits at 33, and a move to
// 50 stores 500 ms. While the goal is shown, a move refreshes the main window; with it hidden, the
// page refreshes instead.
TEST_F(NotebookPageTest, ResponseGoalSliderAndScale) {
  open(550);
  EXPECT_EQ(host_.sliders[kResponseSlider], 33);
  EXPECT_EQ(host_.texts[kResponseGoalBox], "Response goal [0.333s]");
  EXPECT_EQ(host_.graphRefreshes, 1);

  // The page's own move is not the operator's.
  page_->sliderMoved(kResponseSlider, 50);
  EXPECT_EQ(settings.responseGoal, 500);
  EXPECT_EQ(host_.texts[kResponseGoalBox], "Response goal [0.5s]");
  EXPECT_EQ(host_.mainRefreshes, 1); // the goal colours the main window

  settings.responseGoalShow = 0;
  page_->sliderMoved(kResponseSlider, 100);
  EXPECT_EQ(settings.responseGoal, 1000);
  EXPECT_EQ(host_.pageRefreshes, 1);

  struct Case {
    int scale;
    int button;
    int result;
    bool down;
    bool up;
  };
  // The scale steps by one between 1 and 10. The button toward a limit is disabled at that limit,
  // and pressing down at 1 leaves the scale at 1.
  const Case cases[] = {{9, kResponseScaleUp, 10, true, false},
                        {2, kResponseScaleDown, 1, false, true},
                        {1, kResponseScaleDown, 1, false, true},
                        {5, kResponseScaleUp, 6, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scale);
    settings.responseScale = c.scale;
    page_->control(c.button);
    EXPECT_EQ(settings.responseScale, c.result);
    EXPECT_EQ(host_.enabled[kResponseScaleDown], c.down);
    EXPECT_EQ(host_.enabled[kResponseScaleUp], c.up);
  }

  host_.checked[kResponseGoalShow] = false;
  page_->control(kResponseGoalShow);
  EXPECT_EQ(settings.responseGoalShow, 0);
}

// The average field stays empty until a response time is recorded. Its colour depends on the
// average: 250 ms shows green, 500 ms yellow and 700 ms red.
TEST_F(NotebookPageTest, ResponseAverageAndItsColour) {
  open(550);
  EXPECT_EQ(host_.texts[kResponseAverage], "");
  struct Case {
    int ms;
    const char *text;
    uint32_t colour;
  };
  const Case cases[] = {{250, "Average is 0.25s", 0x00A000},
                        {500, "Average is 0.5s", 0xC0A000},
                        {700, "Average is 0.7s", 0xA00000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    {
      std::lock_guard<std::mutex> guard(stateLock);
      state.counters.responseTimes[0] = c.ms;
      // One sample at index 0 makes the average equal that sample.
      state.counters.responseIndex = 1;
      state.counters.responseCount = 1;
    }
    page_->refresh();
    EXPECT_EQ(host_.texts[kResponseAverage], c.text);
    EXPECT_EQ(host_.colours[kResponseAverage], c.colour);
  }
}

} // namespace
