/*
 * Tests the SET command through the fixture's run helper, reading the return code, the newest
 * error text from lastError, and the global settings and state it stores into. Refused values must
 * leave the watched fields unchanged, while still marking the settings as changed. The range test
 * walks settingEntries, setting each numeric item at the edges of currentRange and reading it back
 * through extractItem, so it ties SET and EXTRACT together. Further tests cover toggling, the time
 * limits that bound each other, closing the audit file, messages posted to the front end, filter
 * names and the data directory.
 */
#include "commands/set_command.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/extract.h"
#include "control_fixture.h"
#include "core/helpers.h"
#include "core/settings_table.h"

namespace {

class SetCommandTest : public ControlFixture {};

struct RefusalCase {
  const char *command;
  int rc;
  const char *message;
};

// Codes: 21 for no item, 26 for an unknown item, 23 for a bad value, 24 for trailing junk. The
// junk message quotes the value upper-cased but the junk as typed. Ten digits are refused as not
// an integer before any range check. RESPONSEGOAL takes at most three decimal places.
TEST_F(SetCommandTest, RefusalsGiveTheirCodeAndMessageAndChangeNothing) {
  const RefusalCase cases[] = {
      {"", 21, "No item given.  Try 'SET item value'"},
      {"FOO 1", 26, "'FOO' is an unknown item for SET"},
      {"DIAG YES", 23, "'YES' should be ON, OFF, or INVERT for SET DIAG"},
      {"DIAG", 23, "'' should be ON, OFF, or INVERT for SET DIAG"},
      {"DIAG ON NOW", 24, "Junk 'NOW' on end of 'SET DIAG ON'"},
      {"DIAG on now", 24, "Junk 'now' on end of 'SET DIAG ON'"},
      {"LIMITCLIENTS 0", 23, "'0' must be greater than or equal to 1 for SET LIMITCLIENTS"},
      {"LIMITCLIENTS -5", 23, "'-5' must be less than or equal to 1000000 for SET LIMITCLIENTS"},
      {"LIMITCLIENTS 1234567890", 23,
       "'1234567890' should be an integer (of nine or fewer digits) for SET LIMITCLIENTS"},
      {"LIMITCLIENTS 5 6", 24, "Junk '6' on end of 'SET LIMITCLIENTS 5'"},
      {"LIMITFILES 101", 23, "'101' must be less than or equal to 100 for SET LIMITFILES"},
      {"LIMITHEADER 0", 23, "'0' must be greater than or equal to 1 for SET LIMITHEADER"},
      {"LIMITTIMEINACTIVE 601", 23,
       "'601' must be less than or equal to 600 for SET LIMITTIMEINACTIVE"},
      {"LIMITTIMETOTAL 59", 23, "'59' must be greater than or equal to 60 for SET LIMITTIMETOTAL"},
      {"RESPONSEGOAL 2", 23, "'2' must be less than or equal to 1 for SET RESPONSEGOAL"},
      {"RESPONSEGOAL -0.5", 23, "'-0.5' must be greater than or equal to 0 for SET RESPONSEGOAL"},
      {"RESPONSEGOAL 0.1234", 23,
       "'0.1234' should be a number (with up to three decimal places) for SET RESPONSEGOAL"},
      {"AUDITGMT ON", 23, "Cannot SET AUDITGMT ON unless GMT available"},
      {"FILTER nosuch", 23, "'nosuch' is not valid for SET FILTER"},
      {"FILTER a/b", 23, "'a/b' is not valid for SET FILTER"},
      {"DATADIR relative/dir", 23, "'relative/dir' is not valid for SET DATADIR"},
  };
  // The fields a wrongly accepted SET among these cases would change.
  const auto snapshot = [] {
    return std::vector<int>{settings.limitClients,   settings.limitFiles,
                            settings.limitHeader,    settings.limitTimeInactive,
                            settings.limitTimeTotal, settings.responseGoal,
                            settings.auditGmt,       state.diag};
  };
  const std::vector<int> before = snapshot();
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.command);
    // The flag is cleared before each case, so each row shows its own effect: 1 for every command
    // that names an item, even a refused one.
    state.settingsChanged = 0;
    EXPECT_EQ(run(setCommand, c.command), c.rc);
    EXPECT_EQ(lastError(), c.message);
    // Any SET that names an item marks the settings as changed, even when refused.
    EXPECT_EQ(state.settingsChanged, c.command[0] != '\0' ? 1 : 0);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_STREQ(settings.filter, "");
  EXPECT_STREQ(settings.dataDir, "");
}

struct StoreCase {
  const char *command;
  std::function<int()> read;
  int expected;
};

// Rows run in order without a reset. LIMITBODY and LIMITHEADER are stored times 1000 (64 becomes
// 64000), RESPONSEGOAL in thousandths (0.25 becomes 250), and "+3" reads as 3.
TEST_F(SetCommandTest, AcceptedValuesAreStoredInTheirUnits) {
  const StoreCase cases[] = {
      {"diag on", [] { return int{state.diag}; }, 1},
      {"TEST ON", [] { return int{state.test}; }, 1},
      {"SURFACE off", [] { return int{settings.surface}; }, 0},
      {"FASTFILTER ON", [] { return int{state.fastFilter}; }, 1},
      {"LIMITBODY 64", [] { return settings.limitBody; }, 64000},
      {"LIMITBODY 0", [] { return settings.limitBody; }, 0},
      {"LIMITHEADER 1000000", [] { return settings.limitHeader; }, 1000000000},
      {"LIMITCLIENTS +3", [] { return settings.limitClients; }, 3},
      {"LIMITSTARTWAIT 999999999", [] { return settings.limitStartWait; }, 999999999},
      {"LIMITWARNING 100", [] { return settings.limitWarning; }, 100},
      {"RESPONSEGOAL 0.25", [] { return settings.responseGoal; }, 250},
      {"RESPONSEGOAL 1", [] { return settings.responseGoal; }, 1000},
      {"AUDITGMT OFF", [] { return int{settings.auditGmt}; }, 0},
      {"AUDITSELECT ON", [] { return int{state.auditSelect}; }, 1},
      {"NETBUFFER OFF", [this] { return int{t_->netBuffer}; }, 0},
  };
  for (const StoreCase &c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(setCommand, c.command), 0);
    EXPECT_EQ(c.read(), c.expected);
  }
  EXPECT_EQ(lastError(), "");
}

// Every item SET takes is an EXTRACT item that shows the value as it was typed:
// each number at both edges of its current range (within nine digits), refused just
// past them, and each stored flag ON and OFF.
TEST_F(SetCommandTest, EveryItemReadsBackThroughExtractAtTheEdgesOfItsRange) {
  // With GMT marked available, AUDITGMT ON can be set like any other flag in the loop below.
  state.gmtSet = 1;
  // A thousandths value is written back as seconds by formatSeconds, so SET reads the same text it
  // would accept.
  const auto typed = [](const SettingEntry &entry, int value) {
    if (entry.kind == SettingKind::thousandths)
      return std::string(formatSeconds(value).c_str());
    return std::to_string(value);
  };
  const auto extracted = [this](const char *name) {
    const auto value = extractItem(t_, name);
    return std::string(value ? value->c_str() : "<none>");
  };
  for (const SettingEntry &entry : settingEntries()) {
    if (entry.name == nullptr || entry.readOnly || entry.kind == SettingKind::text)
      continue;
    const std::string item = entry.name;
    SCOPED_TRACE(item);
    if (entry.kind == SettingKind::flag) {
      if (entry.effect == SettingEffect::menuBar || entry.effect == SettingEffect::hidden)
        continue; // posted to the front end, which stores them
      for (const char *value : {"ON", "OFF"}) {
        EXPECT_EQ(run(setCommand, (item + " " + value).c_str()), 0);
        EXPECT_EQ(extracted(entry.name), value);
      }
      continue;
    }
    // The range is read for each entry as the loop reaches it, because some ranges depend on other
    // settings. highest is capped at nine digits, the longest integer SET accepts.
    const SettingRange range = currentRange(entry);
    const int highest = std::min(range.highest, 999999999);
    for (int edge : {range.lowest, highest}) {
      const std::string value = typed(entry, edge);
      EXPECT_EQ(run(setCommand, (item + " " + value).c_str()), 0) << value;
      EXPECT_EQ(extracted(entry.name), value);
    }
    // Values just past either edge give 23. EXTRACT still shows highest, the edge that was set
    // last.
    for (int past : {range.lowest - 1, highest + 1}) {
      const std::string value = typed(entry, past);
      EXPECT_EQ(run(setCommand, (item + " " + value).c_str()), 23) << value;
      EXPECT_EQ(extracted(entry.name), typed(entry, highest));
    }
  }
}

TEST_F(SetCommandTest, InvertTwiceRestoresTheFlag) {
  EXPECT_EQ(run(setCommand, "SOUNDS INVERT"), 0);
  EXPECT_EQ(state.sounds, 1);
  EXPECT_EQ(run(setCommand, "SOUNDS invert"), 0);
  EXPECT_EQ(state.sounds, 0);
}

// LIMITTIMEINACTIVE's upper bound follows LIMITTIMETOTAL: 900 is refused until the total is raised
// to 1000. After that, a total of 899 is refused because it would fall below the inactive limit of
// 900.
TEST_F(SetCommandTest, TimeLimitsAreBoundedByEachOther) {
  EXPECT_EQ(run(setCommand, "LIMITTIMEINACTIVE 900"), 23);
  EXPECT_EQ(run(setCommand, "LIMITTIMETOTAL 1000"), 0);
  EXPECT_EQ(run(setCommand, "LIMITTIMEINACTIVE 900"), 0);
  EXPECT_EQ(settings.limitTimeInactive, 900);
  EXPECT_EQ(run(setCommand, "LIMITTIMETOTAL 899"), 23);
  EXPECT_EQ(settings.limitTimeTotal, 1000);
}

TEST_F(SetCommandTest, AuditGmtOnIsAcceptedWhenGmtIsAvailable) {
  state.gmtSet = 1;
  settings.auditGmt = 0;
  EXPECT_EQ(run(setCommand, "AUDITGMT ON"), 0);
  EXPECT_EQ(settings.auditGmt, 1);
}

// The seven categories are switched off first and the file stays open through them. AUDITINFO is
// then the last one on, and switching it off closes the file and clears auditActive. Switching it
// back on reopens the file.
TEST_F(SetCommandTest, SwitchingOffTheLastAuditCategoryClosesTheAuditFile) {
  for (const char *item : {"AUDITACCEPT", "AUDITCOMPLETE", "AUDITERROR", "AUDITFAIL", "AUDITLIMIT",
                           "AUDITSELECT", "AUDITUSER"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(run(setCommand, (std::string(item) + " OFF").c_str()), 0);
    EXPECT_TRUE(auditIsOpen());
  }
  EXPECT_EQ(run(setCommand, "AUDITINFO OFF"), 0);
  EXPECT_FALSE(auditIsOpen());
  EXPECT_EQ(settings.auditActive, 0);
  EXPECT_EQ(run(setCommand, "AUDITINFO ON"), 0);
  EXPECT_TRUE(auditIsOpen());
}

// Each accepted value posts one message: MENUBAR OFF posts 0, and HIDDEN INVERT of 0 posts 1. The
// refused MAYBE posts nothing, and neither stored field changes.
TEST_F(SetCommandTest, MenuBarAndHiddenArePostedNotStored) {
  EXPECT_EQ(run(setCommand, "MENUBAR OFF"), 0);
  EXPECT_EQ(run(setCommand, "HIDDEN INVERT"), 0);
  EXPECT_EQ(run(setCommand, "HIDDEN MAYBE"), 23);
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[0].message, UM_MENU_BAR);
  EXPECT_EQ(posted()[0].mp1, 0);
  EXPECT_EQ(posted()[1].message, UM_HIDE);
  EXPECT_EQ(posted()[1].mp1, 1);
  EXPECT_EQ(settings.menuBar, 1);
  EXPECT_EQ(state.hidden, 0);
}

TEST_F(SetCommandTest, FilterTakesThePortAsDefaultExtension) {
  std::ofstream("myfilter.7070") << "return ''\n";
  std::ofstream("other.rex") << "return ''\n";
  EXPECT_EQ(run(setCommand, "FILTER myfilter"), 0);
  EXPECT_STREQ(settings.filter, "myfilter.7070");
  ASSERT_NE(state.currentFilter, nullptr);
  EXPECT_EQ(*state.currentFilter, (dir_ / "myfilter.7070").string());
  EXPECT_EQ(run(setCommand, "FILTER other.rex"), 0);
  EXPECT_STREQ(settings.filter, "other.rex");
  EXPECT_EQ(run(setCommand, "FILTER other"), 23);
  EXPECT_STREQ(settings.filter, "other.rex");
}

// A path to a plain file is refused. A directory is stored exactly as given.
TEST_F(SetCommandTest, DataDirMustBeAnExistingDirectoryAndIsStoredAsGiven) {
  std::ofstream("plain.txt") << "x";
  const std::string file = (dir_ / "plain.txt").string();
  EXPECT_EQ(run(setCommand, ("DATADIR " + file).c_str()), 23);
  EXPECT_EQ(lastError(), "'" + file + "' is not valid for SET DATADIR");
  const std::string directory = dir_.string();
  EXPECT_EQ(run(setCommand, ("DATADIR " + directory).c_str()), 0);
  EXPECT_EQ(std::string(settings.dataDir), directory);
}

// EXTRACT on another thread, while SET keeps changing the data directory, sees each
// directory whole, never a mixture of the two (under ThreadSanitizer, any access
// outside the lock is reported as well).
TEST_F(SetCommandTest, DataDirReadWhileSetChangesItIsAlwaysWhole) {
  // The two names differ in length, so a read taken halfway through a change would show as a value
  // equal to neither.
  const std::string shortName = (dir_ / "a").string();
  const std::string longName = (dir_ / std::string(60, 'b')).string();
  ASSERT_TRUE(std::filesystem::create_directory(shortName));
  ASSERT_TRUE(std::filesystem::create_directory(longName));
  ASSERT_EQ(run(setCommand, ("DATADIR " + shortName).c_str()), 0);
  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  // Only the reader thread touches torn until it is joined, and it keeps at most three bad values.
  std::thread reader([&] {
    while (!done) {
      const std::string value = extractItem(nullptr, "DATADIR").value().c_str();
      if (value != shortName && value != longName && torn.size() < 3)
        torn.push_back(value);
    }
  });
  for (int i = 0; i < 400; ++i)
    EXPECT_EQ(run(setCommand, ("DATADIR " + (i % 2 == 0 ? longName : shortName)).c_str()), 0);
  done = true;
  reader.join();
  EXPECT_EQ(torn, std::vector<std::string>{});
}

} // namespace
