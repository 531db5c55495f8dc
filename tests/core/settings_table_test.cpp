#include "core/settings_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings_file.h"
#include "core_test_support.h"

namespace {

using coretest::CoreFixture;

class SettingsTable : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    freshRecords();
  }
  // Start-up defaults on port 80, with no descriptor limit to reserve.
  static void freshRecords() {
    settings = ServerSettings{};
    state = ServerState{};
    state.port = 80;
    state.maxFileHandles = 1u << 30;
  }
  // Writes the settings string, starts again from the defaults and reads it back.
  static void saveAndRestart() {
    char text[160];
    formatSettings(text);
    freshRecords();
    parseSettings(text);
  }
  static std::string label(const SettingEntry &entry) {
    return entry.name != nullptr ? entry.name : "word " + std::to_string(entry.savedWord);
  }
};

// Every setting kept in the settings string comes back from it: each flag in both
// states (a digit read by the wrong rule cannot move it off its default), each
// number at both edges of what the reader takes, and a number just outside them
// leaves the default.
TEST_F(SettingsTable, SavedSettingsComeBackFromTheSettingsString) {
  for (const SettingEntry &entry : settingEntries()) {
    if (entry.savedWord == 0)
      continue;
    SCOPED_TRACE(label(entry));
    freshRecords();
    if (entry.kind == SettingKind::flag) {
      const Flag other = *entry.flag != 0 ? 0 : 1;
      *entry.flag = other;
      saveAndRestart();
      EXPECT_EQ(*entry.flag, other);
      continue;
    }
    const int scale = settingScale(entry);
    const int byDefault = *entry.number;
    for (int typed : {entry.savedLowest, entry.savedHighest}) {
      SCOPED_TRACE(typed);
      freshRecords();
      // With no inactive limit, reading the total limit raises nothing.
      settings.limitTimeInactive = 0;
      *entry.number = typed * scale;
      saveAndRestart();
      EXPECT_EQ(*entry.number, typed * scale);
    }
    for (int typed : {entry.savedLowest - 1, entry.savedHighest + 1}) {
      SCOPED_TRACE(typed);
      freshRecords();
      *entry.number = typed * scale;
      saveAndRestart();
      EXPECT_EQ(*entry.number, byDefault);
    }
  }
  EXPECT_TRUE(coretest::failures.empty());
}

TEST_F(SettingsTable, RangesHoldAtTheirEdges) {
  struct Case {
    const char *item;
    int value;
    RangeVerdict verdict;
  };
  const Case cases[] = {
      {"LIMITCLIENTS", 0, RangeVerdict::tooLow},
      {"LIMITCLIENTS", 1, RangeVerdict::inRange},
      {"LIMITCLIENTS", 1000000, RangeVerdict::inRange},
      {"LIMITCLIENTS", 1000001, RangeVerdict::tooHigh},
      {"LIMITCLIENTS", -5, RangeVerdict::tooHigh}, // compared without sign
      {"LIMITBODY", 0, RangeVerdict::inRange},
      {"LIMITBODY", -1, RangeVerdict::tooHigh},
      {"LIMITWARNING", 100, RangeVerdict::inRange},
      {"LIMITWARNING", 101, RangeVerdict::tooHigh},
      {"LIMITTIMEINACTIVE", 600, RangeVerdict::inRange}, // up to the total limit
      {"LIMITTIMEINACTIVE", 601, RangeVerdict::tooHigh},
      {"LIMITTIMETOTAL", 59, RangeVerdict::tooLow}, // down to the inactive limit
      {"LIMITTIMETOTAL", 60, RangeVerdict::inRange},
      {"LIMITTIMETOTAL", 1000000000, RangeVerdict::inRange},
      {"LIMITTIMETOTAL", 1000000001, RangeVerdict::tooHigh},
      {"RESPONSEGOAL", -1, RangeVerdict::tooLow}, // compared with sign
      {"RESPONSEGOAL", 1000, RangeVerdict::inRange},
      {"RESPONSEGOAL", 1001, RangeVerdict::tooHigh},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + std::to_string(c.value));
    const SettingEntry *entry = findSetting(c.item);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(checkRange(*entry, currentRange(*entry), c.value), c.verdict);
  }
}

} // namespace
