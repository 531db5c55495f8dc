/*
 * Tests the settings string, the window placement texts and their passage through the
 * initialization file. formatSettings and parseSettings turn the global settings into one line of
 * words and back, parsing keeping the default for each word it cannot take; parseWindowPlacement
 * reads a state word, a colour and four coordinates into windowPlacement. The SettingsFile fixture
 * opens the file with openProfile, and tests then drive loadSettings and saveSettings, where a
 * save writes only texts that differ from those last loaded or saved, checked through a second
 * Profile handle.
 */
#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core_test_support.h"

namespace {

using coretest::CoreFixture;

// After name and version come the port and the setting values; 101111111 carries nine audit flags
// and 1110100 seven display flags.
constexpr const char *kDefaultString =
    "Kestrum 2.40 80 20 75 0 101111111 600 60 600 1110100 5 10 50 5 100 333";

std::string formatted() {
  char buffer[160];
  formatSettings(buffer);
  return buffer;
}

class SettingsString : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The port is never read from the string, so it is set here to the port the expected strings
    // carry.
    state.port = 80;
    state.maxFileHandles = 1u << 30; // no descriptor limit is touched
  }
};

TEST_F(SettingsString, DefaultsRoundTrip) {
  EXPECT_EQ(formatted(), kDefaultString);
  parseSettings(kDefaultString);
  EXPECT_EQ(formatted(), kDefaultString);

  const char *changed =
      "Kestrum 2.40 80 7 50 0 010000000 0 0 999999999 0001011 100 1000000 0 10 1 10000";
  parseSettings(changed);
  EXPECT_EQ(formatted(), changed);
  // No word in the string has that many digits, so this setting is held in the string in a larger
  // unit than in the record.
  EXPECT_EQ(settings.limitHeader, 1000000000);
  EXPECT_EQ(settings.menuBar, 0);
  EXPECT_TRUE(coretest::failures.empty());
}

TEST_F(SettingsString, ReadsWhatParsesAndKeepsDefaultsForTheRest) {
  struct Case {
    const char *name;
    const char *text;
    const char *expected;
  };
  // A flag digit counts only when it is the opposite of the flag's default, so x2x222222 changes
  // nothing; a total time below the inactive time is raised to it, 30 with 90 becoming 90 90.
  const Case cases[] = {
      {"empty", "", kDefaultString},
      {"port word 0 stops everything", "Kestrum 2.40 0 30 60 0 000000000 9 9 9", kDefaultString},
      {"port word not a number", "Kestrum 2.40 http 30 60", kDefaultString},
      {"the port is never taken from the string", "Kestrum 2.40 8080", kDefaultString},
      {"earlier, shorter string", "Kestrum 2.10 80 30 60",
       "Kestrum 2.40 80 30 60 0 101111111 600 60 600 1110100 5 10 50 5 100 333"},
      {"seven audit flags: GMT off, limit kept", "Kestrum 2.40 80 20 75 0 1011111",
       "Kestrum 2.40 80 20 75 0 101111101 600 60 600 1110100 5 10 50 5 100 333"},
      {"audit word shorter than six is ignored", "Kestrum 2.40 80 20 75 0 00000", kDefaultString},
      {"flags only move away from their defaults", "Kestrum 2.40 80 20 75 0 x2x222222",
       kDefaultString},
      {"total below inactive is raised", "Kestrum 2.40 80 20 75 0 101111111 30 90",
       "Kestrum 2.40 80 20 75 0 101111111 90 90 600 1110100 5 10 50 5 100 333"},
      {"one display flag", "Kestrum 2.40 80 20 75 0 101111111 600 60 600 0",
       "Kestrum 2.40 80 20 75 0 101111111 600 60 600 0110100 5 10 50 5 100 333"},
      {"junk words are skipped", "Kestrum 2.40 80 x -5 0 101111111 y z -1 1110100 0 0 0 0 0 -1",
       "Kestrum 2.40 80 20 75 0 101111111 600 60 600 1110100 5 10 0 5 100 333"},
      {"huge and out-of-range values",
       "Kestrum 2.40 80 999999999 101 0 101111111 600 60 600 1110100 500 1000001 1000001 11 "
       "101 10001",
       kDefaultString},
      {"binary bytes",
       "\x01\xff\x7f \x80\x80 \xff"
       "80 12",
       kDefaultString},
      {"numbers beyond nine digits", "Kestrum 2.40 80 1234567890 12345678901234567890",
       kDefaultString},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    settings = ServerSettings{};
    // parseSettings can also set these state fields; clearing them with the settings keeps a case
    // from seeing what an earlier one read.
    state.auditSelect = state.sounds = state.fastFile = state.fastFilter = 0;
    parseSettings(c.text);
    EXPECT_EQ(formatted(), c.expected);
  }
  EXPECT_TRUE(coretest::failures.empty());
}

TEST_F(SettingsString, WindowPlacement) {
  struct Case {
    const char *name;
    const char *stateText;
    const char *positionText;
    const char *word;
    uint32_t colour;
    int x, y, cx, cy;
  };
  // The state word is refused at two letters or nine and kept at three or seven, yet the colour
  // after it is still read; a missing colour or one above 0xFFFFFF, as R300G0B0 gives 0x12C0000,
  // leaves 0xD0D0D0. Each coordinate has its own word and is kept only below 32000 in size.
  const Case cases[] = {
      {"both empty", "", "", "", 0xD0D0D0, 1, 2, 3, 4},
      {"restore and a named colour", "RESTORE palegrey", "10 20 300 400", "RESTORE", 0xD0D0D0, 10,
       20, 300, 400},
      {"numeric colour", "MIN R18G52B86", "-31999 5", "MIN", 0x123456, -31999, 5, 3, 4},
      {"coordinates of 32000 or more are refused", "MAX", "32000 -32000 x 31999", "MAX", 0xD0D0D0,
       1, 2, 3, 31999},
      {"state word too short or long", "XY R0G0B0", "", "", 0x000000, 1, 2, 3, 4},
      {"overlong state word", "MAXIMISED WHITE", "", "", 0xFFFFFF, 1, 2, 3, 4},
      {"colour above 0xFFFFFF is ignored", "MIN R300G0B0", "", "MIN", 0xD0D0D0, 1, 2, 3, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 1, 2, 3, 4 shows which coordinates the parse left alone.
    windowPlacement = WindowPlacement{};
    windowPlacement.windowX = 1;
    windowPlacement.windowY = 2;
    windowPlacement.windowCx = 3;
    windowPlacement.windowCy = 4;
    parseWindowPlacement(c.stateText, c.positionText);
    EXPECT_STREQ(windowPlacement.windowStateWord, c.word);
    EXPECT_EQ(windowPlacement.backgroundColour, c.colour);
    EXPECT_EQ(windowPlacement.windowX, c.x);
    EXPECT_EQ(windowPlacement.windowY, c.y);
    EXPECT_EQ(windowPlacement.windowCx, c.cx);
    EXPECT_EQ(windowPlacement.windowCy, c.cy);
  }
}

// A server on port 80 with an initialization file in the scratch directory.
class SettingsFile : public SettingsString {
protected:
  void SetUp() override {
    SettingsString::SetUp();
    deriveStartNames(0);
    // Cleared so that texts saved by an earlier test in this process are not taken as already
    // written.
    resetSavedTexts();
    windowPlacement = WindowPlacement{};
    ASSERT_EQ(openProfile(), 0);
  }
  void TearDown() override {
    closeProfile();
    SettingsString::TearDown();
  }
  // Reads a stored value through a second handle, as another process would.
  static std::string stored(const char *key) {
    // A fresh handle reads the file anew and sees only what reached it.
    Profile other;
    if (other.open("Kestrum.ini") != 0)
      return "<no file>";
    char buffer[300];
    return other.query("Kestrum.80", key, buffer, sizeof buffer) > 0 ? buffer : "<none>";
  }
  static void removeStored(const char *key) {
    Profile other;
    ASSERT_EQ(other.open("Kestrum.ini"), 0);
    ASSERT_EQ(other.write("Kestrum.80", key, nullptr), 0);
  }
};

TEST_F(SettingsFile, FirstRunWritesOnlyWhatDiffersFromTheLoadedTexts) {
  loadSettings();
  snprintf(settings.dataDir, sizeof settings.dataDir, "/srv/web/");
  snprintf(settings.filter, sizeof settings.filter, "KeFilter.80");
  // Settings still equals the loaded default text, so only DataDir and Filter, which differ from
  // the empty loaded texts, are written.
  saveSettings();
  EXPECT_EQ(stored("Settings"), "<none>");
  EXPECT_EQ(stored("DataDir"), "/srv/web/");
  EXPECT_EQ(stored("Filter"), "KeFilter.80");

  settings.limitClients = 30;
  saveSettings();
  EXPECT_EQ(stored("Settings"),
            "Kestrum 2.40 80 30 75 0 101111111 600 60 600 1110100 5 10 50 5 100 333");

  // Nothing changed since: a second save writes nothing back.
  removeStored("Settings");
  removeStored("Filter");
  // The comparison is with what this process last saved, not with the file, so the removed entries
  // stay removed.
  saveSettings();
  EXPECT_EQ(stored("Settings"), "<none>");
  EXPECT_EQ(stored("Filter"), "<none>");
}

TEST_F(SettingsFile, StoredValuesLoadAndOptionsTakePrecedence) {
  {
    Profile other;
    ASSERT_EQ(other.open("Kestrum.ini"), 0);
    ASSERT_EQ(other.write("Kestrum.80", "Settings", "Kestrum 2.40 80 44 75 0 1011111"), 0);
    ASSERT_EQ(other.write("Kestrum.80", "DataDir", "/stored/"), 0);
    ASSERT_EQ(other.write("Kestrum.80", "Filter", "stored.80"), 0);
    ASSERT_EQ(other.write("Kestrum.81", "Settings", "Kestrum 2.40 81 99"), 0);
  }
  // A filter set before loading, as an option would be, wins over the stored one, while the stored
  // data directory and the seven-flag audit word load and the Kestrum.81 section is not read.
  snprintf(settings.filter, sizeof settings.filter, "option.80");
  state.diag = 1;
  loadSettings();
  EXPECT_EQ(settings.limitClients, 44);
  EXPECT_EQ(settings.auditGmt, 0);
  EXPECT_STREQ(settings.dataDir, "/stored/");
  EXPECT_STREQ(settings.filter, "option.80");
  // With diag set, loading reports two lines, the first holding the default settings string.
  ASSERT_EQ(coretest::diagLines.size(), 2u);
  EXPECT_EQ(coretest::diagLines[0], std::string("Default settings: ") + kDefaultString + "\n");

  // The loaded string is the last-saved one; the option's filter is new.
  removeStored("Settings");
  saveSettings();
  EXPECT_EQ(stored("Settings"), "<none>");
  EXPECT_EQ(stored("DataDir"), "/stored/");
  EXPECT_EQ(stored("Filter"), "option.80");
}

TEST_F(SettingsFile, BlankDataDirIsNeverWritten) {
  {
    Profile other;
    ASSERT_EQ(other.open("Kestrum.ini"), 0);
    ASSERT_EQ(other.write("Kestrum.80", "DataDir", "/kept/"), 0);
  }
  snprintf(settings.dataDir, sizeof settings.dataDir, "   ");
  loadSettings();
  saveSettings();
  EXPECT_EQ(stored("DataDir"), "/kept/");
}

TEST_F(SettingsFile, AFailedWriteIsRetriedAtTheNextSave) {
  loadSettings();
  settings.limitClients = 31;
  // A directory where the temporary file must go makes every write fail.
  std::filesystem::create_directory("Kestrum.ini.tmp");
  saveSettings();
  EXPECT_EQ(stored("Settings"), "<none>");
  std::filesystem::remove("Kestrum.ini.tmp");
  // The failed write was not recorded as saved, so this save writes the same text again, and no
  // failure went through the hook.
  saveSettings();
  EXPECT_EQ(stored("Settings"),
            "Kestrum 2.40 80 31 75 0 101111111 600 60 600 1110100 5 10 50 5 100 333");
  EXPECT_TRUE(coretest::failures.empty());
}

TEST_F(SettingsFile, WindowPlacementSavesAndRestores) {
  windowPlacement.backgroundColour = 0x123456;
  // The MIN frame stores its state word and colour but no position.
  saveWindowPlacement(FramePosition{true, false, 1, 2, 300, 200});
  EXPECT_EQ(stored("WinState"), "MIN R18G52B86");
  EXPECT_EQ(stored("WinPos"), "<none>");

  saveWindowPlacement(FramePosition{false, false, 10, -20, 300, 200});
  EXPECT_EQ(stored("WinState"), "RESTORE R18G52B86");
  EXPECT_EQ(stored("WinPos"), "10 -20 300 200");

  // A frame without a size does not overwrite the stored position.
  saveWindowPlacement(FramePosition{false, false, 5, 5, 0, 200});
  EXPECT_EQ(stored("WinPos"), "10 -20 300 200");

  windowPlacement = WindowPlacement{};
  // Clearing the record and the saved texts lets loadWindowPlacement fill everything from the
  // file.
  resetSavedTexts();
  loadWindowPlacement();
  EXPECT_STREQ(windowPlacement.windowStateWord, "RESTORE");
  EXPECT_EQ(windowPlacement.backgroundColour, 0x123456u);
  EXPECT_EQ(windowPlacement.windowX, 10);
  EXPECT_EQ(windowPlacement.windowY, -20);
  EXPECT_EQ(windowPlacement.windowCx, 300);
  EXPECT_EQ(windowPlacement.windowCy, 200);

  // What was loaded counts as saved.
  removeStored("WinPos");
  saveWindowPlacement(FramePosition{false, false, 10, -20, 300, 200});
  EXPECT_EQ(stored("WinPos"), "<none>");
}

TEST_F(SettingsFile, DamagedFileStartsWithDefaults) {
  closeProfile();
  // The file has a NUL first byte, an unclosed header, lines without a value, a settings string of
  // 100000 nines, binary coordinates and an empty DataDir; opening still succeeds and every value
  // stays at its default.
  std::string junk = "?\x01[Kestrum.80\nSettings\n=\n[Kestrum.80]\nSettings=Kestrum 2.40 80 ";
  junk += std::string(100000, '9');
  junk += "\nWinPos=\xff\xfe\nDataDir=";
  junk[0] = '\0';
  writeFile("Kestrum.ini", junk);
  ASSERT_EQ(openProfile(), 0);
  loadWindowPlacement();
  loadSettings();
  EXPECT_EQ(formatted(), kDefaultString);
  EXPECT_STREQ(settings.dataDir, "");
  EXPECT_EQ(windowPlacement.windowCx, 0);
}

} // namespace
