#include "core/settings_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/colour_names.h"
#include "core/core_hooks.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/settings_table.h"
#include "core/startup.h"

Profile iniHandle;
WindowPlacement windowPlacement;

namespace {

// Guards the last-saved texts; saves may come from the main and Watchdog threads.
// A save takes `stateLock` under it (lock order: core/server_state.h).
std::mutex saveLock;

// The text of each key as last read or written, so that a save writes only changes.
struct SavedTexts {
  std::string settingsText;
  std::map<const SettingEntry *, std::string> names; // the texts under keys of their own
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

// The "Settings" string: 17 words separated by single blanks. Words 1, 2, 3 and 6
// are fixed here; every other word belongs to entries of the settings table, either
// one number or a run of one-digit flags written without separators.
constexpr int kSettingsWords = 17;
constexpr int kNameWord = 1;    // the program's name, ignored on reading
constexpr int kVersionWord = 2; // the version, ignored on reading
constexpr int kPortWord = 3;    // the port: checked on reading, never taken from it
constexpr int kZeroWord = 6;    // always 0, ignored on reading
constexpr int kAuditWord = 7;   // the audit flags
constexpr size_t kSettingsSize = 160;

// Strings of earlier versions held at least six audit flags; a shorter audit word
// is not applied at all.
constexpr size_t kShortestAuditWord = 6;

// The entry held as a number in `word`, or null.
const SettingEntry *numberAt(int word) noexcept {
  for (const SettingEntry &entry : settingEntries()) {
    if (entry.savedWord == word && entry.number != nullptr)
      return &entry;
  }
  return nullptr;
}

// The flag entry at digit `position` (from 1) of `word`, or null.
const SettingEntry *flagAt(int word, int position) noexcept {
  for (const SettingEntry &entry : settingEntries()) {
    if (entry.savedWord == word && entry.savedFlag == position)
      return &entry;
  }
  return nullptr;
}

bool isFlagWord(int word) noexcept {
  return flagAt(word, 1) != nullptr;
}

// Builds a settings string in a buffer of kSettingsSize bytes, cut at its end.
class SettingsWriter {
public:
  explicit SettingsWriter(char *buffer) noexcept : buffer_(buffer) { buffer_[0] = '\0'; }
  void addText(const char *text) noexcept {
    for (; *text != '\0' && length_ < kSettingsSize - 1; ++text)
      buffer_[length_++] = *text;
    buffer_[length_] = '\0';
  }
  void addNumber(int value) noexcept {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    addText(digits);
  }
  [[nodiscard]] int length() const noexcept { return static_cast<int>(length_); }

private:
  char *buffer_;
  size_t length_ = 0;
};

void writeSettingsWord(SettingsWriter &out, int word) noexcept {
  switch (word) {
  case kNameWord:
    out.addText(kProgramName);
    return;
  case kVersionWord:
    out.addText(kProgramVersion);
    return;
  case kPortWord:
    out.addNumber(state.port);
    return;
  case kZeroWord:
    out.addNumber(0);
    return;
  default:
    break;
  }
  for (int position = 1; const SettingEntry *entry = flagAt(word, position); ++position)
    out.addNumber(*entry->flag);
  if (const SettingEntry *entry = numberAt(word))
    out.addNumber(*entry->number / settingScale(*entry));
}

// The value that one digit of a word of flags gives its entry by the entry's rule,
// or -1 when it leaves the flag as it is.
int savedFlagValue(const SettingEntry &entry, const char *word, size_t length) noexcept {
  const size_t at = static_cast<size_t>(entry.savedFlag) - 1;
  const bool present = at < length;
  switch (entry.savedRule) {
  case SavedFlagRule::offOnZero:
    return present && word[at] == '0' ? 0 : -1;
  case SavedFlagRule::onOnOne:
    return present && word[at] == '1' ? 1 : -1;
  case SavedFlagRule::offOnZeroOrMissing:
    return !present || word[at] == '0' ? 0 : -1;
  case SavedFlagRule::always:
    return !present ? -1 : word[at] == '0' ? 0 : 1;
  }
  return -1;
}

// Stores a flag read from the file with the entry's effect. The reader runs before
// any other thread exists, so it stores without the lock.
void takeSavedFlag(const SettingEntry &entry, int value) noexcept {
  switch (entry.effect) {
  case SettingEffect::auditSwitch:
  case SettingEffect::auditGmt:
    coreSetAuditSwitch(*entry.flag, value);
    return;
  case SettingEffect::menuBar:
    // Stored here too, so that a front end that is not listening yet (or the
    // console) still saves what was read.
    *entry.flag = static_cast<Flag>(value);
    requestMenuBar(value);
    return;
  default:
    *entry.flag = static_cast<Flag>(value);
    return;
  }
}

void applyFlagWord(int word, const char *text) noexcept {
  const size_t length = strlen(text);
  if (length == 0 || (word == kAuditWord && length < kShortestAuditWord))
    return;
  for (int position = 1; const SettingEntry *entry = flagAt(word, position); ++position) {
    const int value = savedFlagValue(*entry, text, length);
    if (value >= 0)
      takeSavedFlag(*entry, value);
  }
}

// What taking three of the numbers brings with it. False when the rest of the
// string is not to be applied.
bool followNumberTaken(const SettingEntry &entry) noexcept {
  if (entry.number == &settings.limitClients) {
    // More clients need more file handles; without them nothing more is applied.
    return setFilesPerClient(settings.limitFiles) == 0;
  }
  if (entry.number == &settings.limitFiles) {
    (void)setFilesPerClient(settings.limitFiles);
    return true;
  }
  if (entry.number == &settings.limitTimeInactive &&
      static_cast<unsigned>(settings.limitTimeTotal) <
          static_cast<unsigned>(settings.limitTimeInactive))
    settings.limitTimeTotal = settings.limitTimeInactive;
  return true;
}

// Takes a number word that lies in the entry's saved range; a word that is missing,
// no number or out of range is skipped. False when the rest is not to be applied.
bool applyNumberWord(const SettingEntry &entry, const char *text) noexcept {
  const int n = parseInteger(text);
  if (n < entry.savedLowest || n > entry.savedHighest)
    return true;
  *entry.number = n * settingScale(entry);
  return followNumberTaken(entry);
}

// True when the port word holds a port, without which nothing is applied.
bool isPortWord(const char *text) noexcept {
  const int port = parseInteger(text);
  return port >= 1 && port <= 65535;
}

// Applies the word at `position` (after the port). False when the rest is not to be
// applied.
bool applySettingsWord(int position, const char *text) noexcept {
  if (position == kZeroWord)
    return true;
  if (isFlagWord(position)) {
    applyFlagWord(position, text);
    return true;
  }
  const SettingEntry *entry = numberAt(position);
  return entry == nullptr || applyNumberWord(*entry, text);
}

// Reads a text setting from its own key when the start-up options left it empty.
// Returns the text read, which counts as saved ("" when nothing was read).
std::string loadName(const SettingEntry &entry) {
  if (entry.text[0] != '\0')
    return {};
  std::string value = readKey(entry.savedKey, kNameBuffer);
  snprintf(entry.text, entry.textSize, "%s", value.c_str());
  return value;
}

// Writes the settings string when it differs (in more than letter case) from the
// last saved one. The caller holds saveLock.
void saveSettingsString() {
  char text[kSettingsSize];
  formatSettings(text);
  if (equalsIgnoreCase(text, saved.settingsText.c_str()) ||
      iniHandle.write(settings.iniApplication, "Settings", text) != 0)
    return;
  if (state.diag != 0)
    coreDiag("Set string '%s' saved\n", text);
  saved.settingsText = text;
}

// Writes a text setting under its own key when it is not blank and differs from the
// last saved text. The caller holds saveLock.
void saveName(const SettingEntry &entry) {
  char value[kNameBuffer + 1];
  const size_t size = std::min(sizeof value, entry.textSize);
  {
    std::lock_guard<std::mutex> stateGuard(stateLock);
    memcpy(value, entry.text, size);
  }
  value[size - 1] = '\0';
  std::string &last = saved.names[&entry];
  if (last == value || isBlank(value) ||
      iniHandle.write(settings.iniApplication, entry.savedKey, value) != 0)
    return;
  if (state.diag != 0)
    coreDiag("%s '%s' saved\n", entry.savedKey, value);
  last = value;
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
  SettingsWriter out(buffer);
  for (int word = 1; word <= kSettingsWords; ++word) {
    if (word > 1)
      out.addText(" ");
    writeSettingsWord(out, word);
  }
  return out.length();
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
  nextWord(rest, word); // the program's name
  nextWord(rest, word); // the version
  nextWord(rest, word);
  if (!isPortWord(word))
    return;
  for (int position = kPortWord + 1; position <= kSettingsWords; ++position) {
    nextWord(rest, word);
    if (!applySettingsWord(position, word))
      return;
  }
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
  char text[kSettingsSize];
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
    std::map<const SettingEntry *, std::string> names;
    for (const SettingEntry &entry : settingEntries()) {
      if (entry.savedKey != nullptr)
        names[&entry] = loadName(entry);
    }
    std::lock_guard<std::mutex> guard(saveLock);
    saved.settingsText = text;
    saved.names = std::move(names);
  } catch (...) {
    // Out of memory while loading: what was applied stays.
  }
}

void saveSettings() noexcept {
  try {
    std::lock_guard<std::mutex> guard(saveLock);
    saveSettingsString();
    for (const SettingEntry &entry : settingEntries()) {
      if (entry.savedKey != nullptr)
        saveName(entry);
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
