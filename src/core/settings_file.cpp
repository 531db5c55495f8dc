#include "core/settings_file.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/colour_names.h"
#include "core/core_hooks.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/startup.h"

Profile iniHandle;
WindowPlacement windowPlacement;

namespace {

// Guards the last-saved texts; saves may come from the main and Watchdog threads.
std::mutex saveLock;

// The text of each key as last read or written, so that a save writes only changes.
struct SavedTexts {
  std::string settingsText;
  std::string dataDir;
  std::string filter;
  std::string winState;
  std::string winPos;
};
SavedTexts saved;

// The key values as the window and start-up read them.
constexpr int kSettingsBuffer = 150;
constexpr int kNameBuffer = 255;
constexpr int kStateBuffer = 21;
constexpr int kPositionBuffer = 61;

// Reads one key; the accepted value (length with NUL from 2 to `size`) or empty.
std::string readKey(const char *key, int size) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  int length = iniHandle.query(settings.iniApplication, key, buffer.data(), size);
  if (length < 2 || length > size)
    return {};
  return std::string(buffer.data());
}

void applyAuditFlag(Flag &field, int value) {
  coreSetAuditSwitch(field, value);
}

// Word 7: the nine audit flags; each only moves a switch away from its default.
void applyAuditWord(const char *word) {
  const size_t length = strlen(word);
  if (length < 6)
    return;
  if (word[0] == '0')
    applyAuditFlag(settings.auditAccept, 0);
  if (word[1] == '1')
    applyAuditFlag(state.auditSelect, 1);
  if (word[2] == '0')
    applyAuditFlag(settings.auditComplete, 0);
  if (word[3] == '0')
    applyAuditFlag(settings.auditInfo, 0);
  if (word[4] == '0')
    applyAuditFlag(settings.auditError, 0);
  if (word[5] == '0')
    applyAuditFlag(settings.auditFail, 0);
  if (length > 6 && word[6] == '0')
    applyAuditFlag(settings.auditUser, 0);
  if (length < 8 || word[7] == '0')
    applyAuditFlag(settings.auditGmt, 0);
  if (length >= 9 && word[8] == '0')
    applyAuditFlag(settings.auditLimit, 0);
}

// Word 11: the seven display and speed flags, each when the word reaches it.
void applyDisplayWord(const char *word) {
  const size_t length = strlen(word);
  if (length == 0)
    return;
  // The stored value is kept here too, so that a front end that is not listening
  // yet (or the console) still saves what was read.
  settings.menuBar = word[0] == '0' ? 0 : 1;
  requestMenuBar(settings.menuBar);
  if (length > 1 && word[1] == '0')
    settings.surface = 0;
  if (length > 2 && word[2] == '0')
    settings.responseGoalShow = 0;
  if (length > 3 && word[3] == '1')
    state.sounds = 1;
  if (length > 4 && word[4] == '0')
    settings.soundAll = 0;
  if (length > 5 && word[5] == '1')
    state.fastFile = 1;
  if (length > 6 && word[6] == '1')
    state.fastFilter = 1;
}

bool inRange(int value, int low, int high) {
  return value >= low && value <= high;
}

} // namespace

int openProfile() noexcept {
  if (settings.iniFileName[0] == '\0')
    return -1;
  auto directory = queryCurrentDirectory(static_cast<int>(strlen(settings.iniFileName)) + 1);
  try {
    std::string path = settings.iniFileName;
    if (directory)
      path = (*directory == "/" ? std::string() : *directory) + "/" + path;
    return iniHandle.open(path);
  } catch (...) {
    return -1;
  }
}

void closeProfile() noexcept {
  iniHandle.close();
}

void resetSavedTexts() noexcept {
  std::lock_guard<std::mutex> guard(saveLock);
  saved = SavedTexts{};
}

int formatSettings(char *buffer) noexcept {
  int length = snprintf(
      buffer, 160, "%s %s %d %d %d %d %d%d%d%d%d%d%d%d%d %d %d %d %d%d%d%d%d%d%d %d %d %d %d %d %d",
      kProgramName, kProgramVersion, state.port, settings.limitClients, settings.limitWarning, 0,
      settings.auditAccept, state.auditSelect, settings.auditComplete, settings.auditInfo,
      settings.auditError, settings.auditFail, settings.auditUser, settings.auditGmt,
      settings.auditLimit, settings.limitTimeTotal, settings.limitTimeInactive,
      settings.limitStartWait, settings.menuBar, settings.surface, settings.responseGoalShow,
      state.sounds, settings.soundAll, state.fastFile, state.fastFilter, settings.limitFiles,
      settings.limitHeader / 1000, settings.limitBody / 1000, settings.responseScale,
      settings.responseOver, settings.responseGoal);
  return length < 160 ? length : 159;
}

void parseSettings(const char *text) noexcept {
  std::vector<char> copy;
  try {
    copy.assign(text, text + strlen(text) + 1);
  } catch (...) {
    return;
  }
  char *rest = copy.data();
  char word[kWordMax + 1];
  int n = 0;

  nextWord(rest, word); // the program's name
  nextWord(rest, word); // the version
  nextWord(rest, word);
  n = parseInteger(word);
  if (!inRange(n, 1, 65535))
    return;

  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 1000000)) {
    settings.limitClients = n;
    if (setFilesPerClient(settings.limitFiles) != 0)
      return;
  }
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 100))
    settings.limitWarning = n;
  nextWord(rest, word); // always 0
  nextWord(rest, word);
  applyAuditWord(word);
  nextWord(rest, word);
  n = parseInteger(word);
  if (n >= 0)
    settings.limitTimeTotal = n;
  nextWord(rest, word);
  n = parseInteger(word);
  if (n >= 0) {
    settings.limitTimeInactive = n;
    if (static_cast<unsigned>(settings.limitTimeTotal) < static_cast<unsigned>(n))
      settings.limitTimeTotal = n;
  }
  nextWord(rest, word);
  n = parseInteger(word);
  if (n >= 0)
    settings.limitStartWait = n;
  nextWord(rest, word);
  applyDisplayWord(word);
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 100)) {
    settings.limitFiles = n;
    (void)setFilesPerClient(n);
  }
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 1000000))
    settings.limitHeader = n * 1000;
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 0, 1000000))
    settings.limitBody = n * 1000;
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 10))
    settings.responseScale = n;
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 1, 100))
    settings.responseOver = n;
  nextWord(rest, word);
  n = parseInteger(word);
  if (inRange(n, 0, 10000))
    settings.responseGoal = n;
}

void parseWindowPlacement(const char *stateText, const char *positionText) noexcept {
  char word[kWordMax + 1];
  char buffer[kPositionBuffer + kStateBuffer + 1];
  if (stateText != nullptr && !isBlank(stateText)) {
    snprintf(buffer, sizeof buffer, "%s", stateText);
    nextWord(buffer, word);
    const size_t length = strlen(word);
    if (length >= 3 && length <= 7)
      snprintf(windowPlacement.windowStateWord, sizeof windowPlacement.windowStateWord, "%s", word);
    nextWord(buffer, word);
    uint32_t colour = colourValue(word);
    if (colour <= 0xFFFFFFu)
      windowPlacement.backgroundColour = colour;
  }
  if (positionText != nullptr && !isBlank(positionText)) {
    snprintf(buffer, sizeof buffer, "%s", positionText);
    int *fields[] = {&windowPlacement.windowX, &windowPlacement.windowY, &windowPlacement.windowCx,
                     &windowPlacement.windowCy};
    for (int *field : fields) {
      nextWord(buffer, word);
      int n = parseInteger(word);
      if (n > -32000 && n < 32000)
        *field = n;
    }
  }
}

bool migrateUserProfile() noexcept {
  // Linux has no system-wide user profile from which settings could be moved.
  return false;
}

void loadWindowPlacement() noexcept {
  try {
    std::string stateText = readKey("WinState", kStateBuffer);
    if (stateText.empty() && migrateUserProfile())
      stateText = readKey("WinState", kStateBuffer);
    std::string positionText = readKey("WinPos", kPositionBuffer);
    parseWindowPlacement(stateText.c_str(), positionText.c_str());
    std::lock_guard<std::mutex> guard(saveLock);
    saved.winState = stateText;
    saved.winPos = positionText;
  } catch (...) {
    // Out of memory while loading: the defaults stay.
  }
}

void loadSettings() noexcept {
  char text[160];
  formatSettings(text);
  if (state.diag != 0)
    coreDiag("Default settings: %s\n", text);
  try {
    std::string stored = readKey("Settings", kSettingsBuffer);
    if (!stored.empty())
      parseSettings(stored.c_str());
    formatSettings(text);
    if (state.diag != 0)
      coreDiag("Initial settings: %s\n", text);
    std::string dataDir;
    std::string filter;
    if (settings.dataDir[0] == '\0') {
      dataDir = readKey("DataDir", kNameBuffer);
      snprintf(settings.dataDir, sizeof settings.dataDir, "%s", dataDir.c_str());
    }
    if (settings.filter[0] == '\0') {
      filter = readKey("Filter", kNameBuffer);
      snprintf(settings.filter, sizeof settings.filter, "%s", filter.c_str());
    }
    std::lock_guard<std::mutex> guard(saveLock);
    saved.settingsText = text;
    saved.dataDir = dataDir;
    saved.filter = filter;
  } catch (...) {
    // Out of memory while loading: what was applied stays.
  }
}

void saveSettings() noexcept {
  try {
    std::lock_guard<std::mutex> guard(saveLock);
    char text[160];
    formatSettings(text);
    if (!equalsIgnoreCase(text, saved.settingsText.c_str()) &&
        iniHandle.write(settings.iniApplication, "Settings", text) == 0) {
      if (state.diag != 0)
        coreDiag("Set string '%s' saved\n", text);
      saved.settingsText = text;
    }

    char dataDir[sizeof settings.dataDir];
    char filter[sizeof settings.filter];
    {
      std::lock_guard<std::mutex> stateGuard(stateLock);
      memcpy(dataDir, settings.dataDir, sizeof dataDir);
      memcpy(filter, settings.filter, sizeof filter);
    }
    dataDir[sizeof dataDir - 1] = '\0';
    filter[sizeof filter - 1] = '\0';
    if (saved.dataDir != dataDir && !isBlank(dataDir) &&
        iniHandle.write(settings.iniApplication, "DataDir", dataDir) == 0) {
      if (state.diag != 0)
        coreDiag("DataDir '%s' saved\n", dataDir);
      saved.dataDir = dataDir;
    }
    if (saved.filter != filter && !isBlank(filter) &&
        iniHandle.write(settings.iniApplication, "Filter", filter) == 0) {
      if (state.diag != 0)
        coreDiag("Filter '%s' saved\n", filter);
      saved.filter = filter;
    }
  } catch (...) {
    // Out of memory: the next save tries again.
  }
}

void saveWindowPlacement(const FramePosition &frame) noexcept {
  try {
    std::lock_guard<std::mutex> guard(saveLock);
    const char *word = frame.minimised ? "MIN" : frame.maximised ? "MAX" : "RESTORE";
    char colour[40];
    char text[80];
    snprintf(text, sizeof text, "%s %s", word,
             colourName(windowPlacement.backgroundColour, colour));
    if (!equalsIgnoreCase(text, saved.winState.c_str()) &&
        iniHandle.write(settings.iniApplication, "WinState", text) == 0) {
      if (state.diag != 0)
        coreDiag("Window State '%s' saved\n", text);
      saved.winState = text;
    }
    if (frame.minimised || frame.maximised) {
      if (state.diag != 0)
        coreDiag("Max/min: position not saved\n");
      return;
    }
    snprintf(text, sizeof text, "%i %i %i %i", frame.x, frame.y, frame.cx, frame.cy);
    if (!equalsIgnoreCase(text, saved.winPos.c_str()) && frame.cx > 0 && frame.cy > 0 &&
        iniHandle.write(settings.iniApplication, "WinPos", text) == 0) {
      if (state.diag != 0)
        coreDiag("Position string '%s' saved\n", text);
      saved.winPos = text;
    }
  } catch (...) {
    // Out of memory: the next save tries again.
  }
}
