/*
 * Builds the pages of the options notebook. A table gives each page's name, status-line suffix and
 * dialog number, and `makeNotebookPage` maps that number to a page class. Pages reach the window
 * only through `PageHost` and reach settings through entries of the settings table, found by name
 * or by field address. The Limits, DataDir and Filter pages check the edited field at each key
 * stroke, colour it, show a message and enable Apply only while the input is valid; Apply stores
 * and then saves. The Audit, General and Test pages store a flag as soon as a box changes. Each
 * `refresh` compares the setting with what it last showed, so a field is rewritten only when its
 * setting changed.
 */
#include "ui/notebook_pages.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit_file.h"
#include "commands/file_cache.h"
#include "core/front_end.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "core/settings_table.h"
#include "core/startup.h"

// The position in this table is the page index, two neighbouring "Limits" rows share one tab (see
// `notebookPageHasTab`), and the dialog numbers are the cases that `makeNotebookPage` switches on.
const NotebookPageEntry kNotebookPageTable[kNotebookPages] = {
    {"Response", "s", 550},
    {"General", "s", 450},
    {"Audit", "s", 300},
    {"Limits", "s [page 1 of 2]", 200},
    {"Limits", "s [page 2 of 2]", 270},
    {"DataDir", "", 350},
    {"Filter", "", 400},
    {"Test", "s", 500},
};

// Kept for the life of the process, so the notebook's first position and size are fixed once.
NotebookPlacement notebookPlacement;

bool notebookPageInUse(int index, bool test) noexcept {
  // Any index out of range is never in use; the test page is in use only when `test` is set.
  if (index < 0 || index >= kNotebookPages)
    return false;
  return index != kTestPageIndex || test;
}

bool notebookPageHasTab(int index) noexcept {
  // A negative index never has a tab and index 0 always does; a later page has a tab only when its
  // name differs from the page before, so index 4 shares index 3's "Limits" tab.
  if (index <= 0)
    return index == 0;
  return std::strcmp(kNotebookPageTable[index].name, kNotebookPageTable[index - 1].name) != 0;
}

// Example: index 3 gives " Limits options [page 1 of 2]" and index 5 gives " DataDir option".
void notebookStatusLine(int index, char *buffer, int size) noexcept {
  const NotebookPageEntry &entry = kNotebookPageTable[index];
  std::snprintf(buffer, static_cast<size_t>(size), " %s option%s", entry.name, entry.suffix);
}

// Only the first call sets the placement; later calls ignore their arguments and return the stored
// one. `y` is never below 2.
const NotebookPlacement &placeNotebook(int mainTop, int cx, int cy) noexcept {
  if (!notebookPlacement.sized) {
    notebookPlacement.sized = true;
    notebookPlacement.x = 8;
    notebookPlacement.y = std::max(mainTop, 2);
    notebookPlacement.cx = cx;
    notebookPlacement.cy = cy;
  }
  return notebookPlacement;
}

SliderMark responseSliderMark(int increment) noexcept {
  SliderMark mark{};
  // Example: increment 40 gets a label built from 400 and tick 7, 30 gets tick 10, 4 gets tick 3,
  // and an odd increment gets an empty mark.
  if (increment % 20 == 0) {
    mark.label = formatSeconds(increment * 10);
    mark.tick = 7;
  } else if (increment % 10 == 0) {
    mark.tick = 10;
  } else if (increment % 2 == 0) {
    mark.tick = 3;
  }
  return mark;
}

namespace {

// The number fields are read as an 11-byte buffer would hold them.
constexpr std::size_t kNumberChars = 10;
// Path and filter names are cut to this length, so with their terminator they fit the 256-byte
// buffers below.
constexpr std::size_t kNameChars = 255;

const SettingEntry &entryNamed(const char *name) noexcept {
  const SettingEntry *entry = findSetting(name);
  // The names passed in this file are literals that must exist in the settings table.
  assert(entry != nullptr);
  return *entry;
}

// Finds an entry by the address of the number it holds. If none matches, the assert stops a debug
// build, and otherwise the first entry is returned.
const SettingEntry &entryHolding(const SharedInt *field) noexcept {
  for (const SettingEntry &entry : settingEntries()) {
    if (entry.number == field)
      return entry;
  }
  assert(false);
  return settingEntries()[0];
}

// The typed value when the entry's own range takes it.
bool inOwnRange(const SettingEntry &entry, int value) noexcept {
  // Only the entry's own lowest..highest range is tried.
  return checkRange(entry, SettingRange{entry.lowest, entry.highest}, value) ==
         RangeVerdict::inRange;
}

// The current setting in the unit typed.
int typedSetting(const SettingEntry &entry) noexcept {
  // Integer division, so the typed unit drops any remainder: a held 5000 with a scale of 1000
  // shows as 5.
  return readSettingNumber(entry) / settingScale(entry);
}

std::string cut(std::string text, std::size_t chars) {
  // Typed text is cut before parsing, so an overlong entry is judged by its first characters only.
  if (text.size() > chars)
    text.resize(chars);
  return text;
}

// A setting copied out under stateLock.
std::string copyText(const char *text) {
  // `DataDirPage::apply` writes `settings.dataDir` under the same lock, so the copy must be taken
  // under it.
  std::lock_guard<std::mutex> guard(stateLock);
  return std::string(text);
}

// The pages whose entry fields are checked at every key stroke and stored by Apply.
class ApplyPage : public NotebookPage {
public:
  ApplyPage(PageHost &host, int applyId) noexcept : NotebookPage(host), applyId_(applyId) {}
  // Apply starts disabled; only a key stroke that leaves every field valid enables it.
  void init() override { host_.setEnabled(applyId_, false); }
  void control(int id) override {
    if (id == applyId_)
      apply();
  }
  // Pending valid input is kept when the system shuts down.
  void shutdown() override {
    // An enabled Apply means the last key stroke left all input valid, so that input is stored.
    if (host_.isEnabled(applyId_))
      apply();
  }

protected:
  void verdict(int field, int messageId, const char *message) {
    host_.setText(messageId, message);
    // An empty message means the field is right.
    host_.setTextColour(field, message[0] != '\0' ? kFieldWrong : kFieldRight);
  }
  int applyId_;
};

// One number field of the Limits pages.
struct NumberField {
  int id;
  const char *setting; // the settings table's name
  const char *message; // shown with the field's text when it is wrong
};

// "Limits": clients, warning, files, and the three times.
class LimitsPage final : public ApplyPage {
public:
  explicit LimitsPage(PageHost &host) noexcept : ApplyPage(host, kLimitsApply) {}

  void init() override {
    ApplyPage::init();
    // Every field starts valid and the timeouts consistent; `shown_` at -1 makes the first refresh
    // write each field whose setting is not -1.
    field_ = kLimitsClients;
    std::fill(std::begin(valid_), std::end(valid_), true);
    consistent_ = true;
    std::fill(std::begin(shown_), std::end(shown_), -1);
  }

  void refresh() override {
    for (int i = 0; i < kCount; ++i) {
      // Compared in typed units, so the field shows the same numbers the operator types.
      const int value = typedSetting(entryNamed(kFields[i].setting));
      if (value == shown_[i])
        continue;
      shown_[i] = value;
      char text[16];
      std::snprintf(text, sizeof text, "%d", value);
      host_.setText(kFields[i].id, text);
      // The field now holds a valid setting.
      valid_[i] = true;
      host_.setTextColour(kFields[i].id, kFieldRight);
    }
  }

  void fieldLeft(int id) override {
    // Ids that are not one of the six number fields are ignored, so `field_` always names an entry
    // of `kFields`.
    if (indexOf(id) >= 0)
      field_ = id;
  }

  void keyStroke() override {
    // Never -1, because `init` and `fieldLeft` only set `field_` to ids found in `kFields`.
    const int i = indexOf(field_);
    const std::string text = cut(host_.fieldText(field_), kNumberChars);
    const int n = parseInteger(text.c_str());
    const bool valid = inOwnRange(entryNamed(kFields[i].setting), n);
    valid_[i] = valid;
    char message[160] = "";
    if (!valid)
      std::snprintf(message, sizeof message, kFields[i].message, text.c_str());
    // The two timeouts are checked against each other. Each keeps its latest valid typed value in
    // `shown_`, so the check compares against what the other field holds.
    if (field_ == kLimitsTotal) {
      if (valid)
        shown_[kTotal] = n;
      // A total of 0 is never compared. The values are compared as unsigned, so a negative
      // inactive value counts as larger than any total. Example: total 60 with inactive 120 is
      // inconsistent.
      if (n > 0 && static_cast<unsigned>(shown_[kInactive]) > static_cast<unsigned>(n)) {
        // When the typed total is itself out of range, its range message is kept, but
        // `consistent_` still records the clash.
        if (valid)
          std::snprintf(message, sizeof message, "%s",
                        "Total client timeout must be larger than, or the same as, "
                        "inactive timeout.");
        consistent_ = false;
      } else {
        consistent_ = true;
        // Once both timeouts are valid and ordered, the other field's wrong colour is cleared too.
        if (valid_[kInactive] && valid)
          host_.setTextColour(kLimitsInactive, kFieldRight);
      }
    } else if (field_ == kLimitsInactive) {
      if (valid)
        shown_[kInactive] = n;
      // A total of 0 disables the check; otherwise an inactive value above the total makes the
      // pair inconsistent.
      if (shown_[kTotal] != 0 && static_cast<unsigned>(n) > static_cast<unsigned>(shown_[kTotal])) {
        if (valid)
          std::snprintf(message, sizeof message, "%s",
                        "Inactive timeout must be smaller than, or the same as, total "
                        "client timeout.");
        consistent_ = false;
      } else {
        consistent_ = true;
        if (valid_[kTotal] && valid)
          host_.setTextColour(kLimitsTotal, kFieldRight);
      }
    }
    verdict(field_, kLimitsMessage, message);
    // Apply needs all six fields in range and the timeouts ordered.
    host_.setEnabled(applyId_, consistent_ && std::all_of(std::begin(valid_), std::end(valid_),
                                                          [](bool v) { return v; }));
  }

  // Apply stores all six fields together after checking each one again.
  void apply() override {
    host_.setEnabled(applyId_, false);
    int values[kCount];
    for (int i = 0; i < kCount; ++i) {
      const SettingEntry &entry = entryNamed(kFields[i].setting);
      const int n = parseInteger(cut(host_.fieldText(kFields[i].id), kNumberChars).c_str());
      // A value outside its range keeps the current setting instead.
      values[i] = inOwnRange(entry, n) ? n : typedSetting(entry);
    }
    // If the result still has inactive above a nonzero total, both timeouts fall back to their
    // settings. Example: typed total 60 and inactive 90 store neither.
    if (values[kTotal] > 0 && values[kInactive] > values[kTotal]) {
      values[kTotal] = typedSetting(entryNamed(kFields[kTotal].setting));
      values[kInactive] = typedSetting(entryNamed(kFields[kInactive].setting));
    }
    for (int i = 0; i < kCount; ++i) {
      storeSettingNumber(entryNamed(kFields[i].setting), values[i]);
      shown_[i] = values[i];
    }
    (void)setFilesPerClient(settings.limitFiles);
    host_.saveSettings();
  }

private:
  static constexpr int kCount = 6;
  // `kTotal` and `kInactive` must stay the positions of LIMITTIMETOTAL and LIMITTIMEINACTIVE in
  // `kFields`.
  static constexpr int kTotal = 3;
  static constexpr int kInactive = 4;
  // In the order a refresh shows them.
  static constexpr NumberField kFields[kCount] = {
      {kLimitsClients, "LIMITCLIENTS", "'%s' is not valid for maximum clients."},
      {kLimitsWarning, "LIMITWARNING", "'%s' is not a valid warning threshold percentage."},
      {kLimitsFiles, "LIMITFILES", "'%s' is not valid for maximum files per client."},
      {kLimitsTotal, "LIMITTIMETOTAL", "'%s' seconds is not a valid timeout for clients."},
      {kLimitsInactive, "LIMITTIMEINACTIVE",
       "'%s' seconds is not a valid inactive timeout for clients."},
      {kLimitsWait, "LIMITSTARTWAIT", "'%s' seconds is not valid for startup wait for TCP/IP."},
  };
  static int indexOf(int id) noexcept {
    for (int i = 0; i < kCount; ++i) {
      if (kFields[i].id == id)
        return i;
    }
    // -1 marks an id that is not a Limits number field.
    return -1;
  }

  int field_ = kLimitsClients; // the field being edited
  bool valid_[kCount] = {};    // each field's verdict
  bool consistent_ = true;     // the two timeouts agree
  int shown_[kCount] = {};     // last shown (and, for the timeouts, typed) values
};

// The second "Limits" page: header and body sizes in kB.
class Limits2Page final : public ApplyPage {
public:
  explicit Limits2Page(PageHost &host) noexcept : ApplyPage(host, kLimits2Apply) {}

  void init() override {
    ApplyPage::init();
    field_ = kLimits2Header;
    valid_[0] = valid_[1] = true;
    shown_[0] = shown_[1] = -1;
  }

  // Unlike `LimitsPage`, `shown_` keeps the held value, and the field shows it divided by the
  // scale.
  void refresh() override {
    for (int i = 0; i < 2; ++i) {
      const SettingEntry &entry = entryNamed(kFields[i].setting);
      const int held = readSettingNumber(entry);
      if (held == shown_[i])
        continue;
      shown_[i] = held;
      char text[16];
      std::snprintf(text, sizeof text, "%d", held / settingScale(entry));
      host_.setText(kFields[i].id, text);
      valid_[i] = true;
      host_.setTextColour(kFields[i].id, kFieldRight);
    }
  }

  void fieldLeft(int id) override {
    if (id == kLimits2Header || id == kLimits2Body)
      field_ = id;
  }

  void keyStroke() override {
    // Any field other than the header is taken as the body.
    const int i = field_ == kLimits2Header ? 0 : 1;
    const std::string text = cut(host_.fieldText(field_), kNumberChars);
    valid_[i] = inOwnRange(entryNamed(kFields[i].setting), parseInteger(text.c_str()));
    char message[160] = "";
    if (!valid_[i])
      std::snprintf(message, sizeof message, kFields[i].message, text.c_str());
    verdict(field_, kLimits2Message, message);
    host_.setEnabled(applyId_, valid_[0] && valid_[1]);
  }

  void apply() override {
    host_.setEnabled(applyId_, false);
    for (int i = 0; i < 2; ++i) {
      const SettingEntry &entry = entryNamed(kFields[i].setting);
      const int kb = parseInteger(cut(host_.fieldText(kFields[i].id), kNumberChars).c_str());
      // A value out of range is not stored, and the setting keeps its value.
      if (inOwnRange(entry, kb))
        storeSettingNumber(entry, kb);
      // `shown_` takes the held value whether or not the store happened, so `refresh` rewrites the
      // field only when the setting changes later.
      shown_[i] = readSettingNumber(entry);
    }
    host_.saveSettings();
  }

private:
  static constexpr NumberField kFields[2] = {
      {kLimits2Header, "LIMITHEADER", "'%s' is not valid for maximum header kiloBytes."},
      {kLimits2Body, "LIMITBODY", "'%s' is not valid for maximum body kiloBytes."},
  };
  int field_ = kLimits2Header;
  bool valid_[2] = {};
  int shown_[2] = {};
};

// "DataDir": an absolute path naming a directory.
class DataDirPage final : public ApplyPage {
public:
  explicit DataDirPage(PageHost &host) noexcept : ApplyPage(host, kDataDirApply) {}

  void refresh() override {
    const std::string dataDir = copyText(settings.dataDir);
    if (dataDir == shown_)
      return;
    shown_ = dataDir;
    host_.setText(kDataDirField, dataDir.c_str());
    host_.setTextColour(kDataDirField, kFieldRight);
  }

  void keyStroke() override {
    const std::string text = cut(host_.fieldText(kDataDirField), kNameChars);
    // The field is valid only when `isDirectory` accepts the typed text.
    const bool valid = isDirectory(text.c_str());
    verdict(kDataDirField, kDataDirMessage,
            valid ? "" : "You must enter the full path of a directory [perhaps: /srv/kehttp/]");
    host_.setEnabled(applyId_, valid);
  }

  void apply() override {
    host_.setEnabled(applyId_, false);
    const std::string text = cut(host_.fieldText(kDataDirField), kNameChars);
    // An empty or relative path stores nothing, and Apply stays disabled until the next key
    // stroke.
    if (text.empty() || text[0] != '/')
      return;
    char dataDir[256];
    std::snprintf(dataDir, sizeof dataDir, "%s", text.c_str());
    // The normalised form is what is stored and later compared by `refresh`.
    normaliseDataDir(dataDir);
    {
      std::lock_guard<std::mutex> guard(stateLock);
      std::snprintf(settings.dataDir, sizeof settings.dataDir, "%s", dataDir);
    }
    // The cache is flushed only after the new directory is stored under the lock.
    flushFileCache();
    host_.saveSettings();
    // Matching the stored text keeps the next `refresh` from rewriting the field.
    shown_ = dataDir;
  }

private:
  std::string shown_; // the data directory last shown or stored
};

// "Filter": a file in the working directory.
class FilterPage final : public ApplyPage {
public:
  explicit FilterPage(PageHost &host) noexcept : ApplyPage(host, kFilterApply) {}

  void refresh() override {
    const std::string filter = copyText(settings.filter);
    if (filter == shown_)
      return;
    shown_ = filter;
    host_.setText(kFilterField, filter.c_str());
    host_.setTextColour(kFilterField, kFieldRight);
  }

  void keyStroke() override {
    char name[256];
    // The name checked is the typed text with the default extension added, so every message shows
    // that form.
    typedName(name);
    char message[320];
    // A name that is not found is explained in order: blank text (judged on the raw field), then
    // the first '/', '\\' or ':' it holds (for example "a/b" names '/'), else the generic message.
    const bool valid = fileInWorkingDirectory(name);
    if (valid) {
      std::snprintf(message, sizeof message, "'%s' is valid", name);
    } else if (isBlank(cut(host_.fieldText(kFilterField), kNameChars).c_str())) {
      std::snprintf(message, sizeof message, "No name given");
    } else if (const char *bad = std::strpbrk(name, "/\\:"); bad != nullptr) {
      std::snprintf(message, sizeof message, "Filter names may not include a '%c'", *bad);
    } else {
      std::snprintf(message, sizeof message, "'%s' could not be found, or is an invalid file name",
                    name);
    }
    host_.setText(kFilterMessage, message);
    host_.setTextColour(kFilterField, valid ? kFieldRight : kFieldWrong);
    host_.setEnabled(applyId_, valid);
  }

  void apply() override {
    host_.setEnabled(applyId_, false);
    char name[256];
    typedName(name);
    // Applying the filter that is already set does nothing.
    if (copyText(settings.filter) == name)
      return;
    // The cache is flushed whether or not `newFilter` found the file. Settings are saved and
    // `shown_` changes only when it did.
    const bool found = newFilter(name);
    flushFileCache();
    if (!found)
      return;
    host_.saveSettings();
    shown_ = name;
  }

private:
  // The field's text with the port as its extension when it has none.
  void typedName(char (&name)[256]) {
    std::snprintf(name, sizeof name, "%s", cut(host_.fieldText(kFilterField), kNameChars).c_str());
    // An empty name gets no extension, so "No name given" is still reported.
    if (name[0] != '\0')
      (void)addDefaultExtension(name, settings.serverPort);
  }
  std::string shown_; // the filter name last shown or stored
};

// A check box and the flag setting it shows.
struct SwitchControl {
  int id;
  const char *setting;
};

// "Audit": each check box sets its audit category at once.
class AuditPage final : public NotebookPage {
public:
  using NotebookPage::NotebookPage;

  void refresh() override {
    for (const SwitchControl &c : kSwitches)
      host_.setChecked(c.id, *entryNamed(c.setting).flag != 0);
    // The GMT box can be changed only when `state.gmtSet` is nonzero.
    host_.setEnabled(kAuditGmt, state.gmtSet != 0);
  }

  void control(int id) override {
    // Audit categories change through `setAuditSwitch` rather than `storeSettingFlag`.
    for (const SwitchControl &c : kSwitches) {
      if (c.id == id)
        setAuditSwitch(*entryNamed(c.setting).flag, host_.isChecked(id) ? 1 : 0);
    }
    // Settings are saved after any control, even one that matches no switch.
    host_.saveSettings();
  }

private:
  static constexpr SwitchControl kSwitches[] = {
      {311, "AUDITINFO"},     {312, "AUDITSELECT"}, {321, "AUDITACCEPT"},
      {322, "AUDITCOMPLETE"}, {326, "AUDITUSER"},   {324, "AUDITLIMIT"},
      {323, "AUDITERROR"},    {325, "AUDITFAIL"},   {kAuditGmt, "AUDITGMT"},
  };
};

// "General": the window, the sounds and the file command cache.
class GeneralPage final : public NotebookPage {
public:
  using NotebookPage::NotebookPage;

  void refresh() override {
    host_.setChecked(kGeneralMenuBar, settings.menuBar != 0);
    host_.setChecked(kGeneralSurface, settings.surface != 0);
    host_.setChecked(kGeneralSounds, state.sounds != 0);
    // Of each radio pair, only the chosen button is checked here.
    host_.setChecked(settings.soundAll != 0 ? kGeneralNotesAll : kGeneralNoteFirst, true);
    host_.setChecked(kGeneralFastFile, state.fastFile != 0);
    host_.setChecked(state.fastFilter != 0 ? kGeneralCallFilter : kGeneralNoFilter, true);
    enableChoices();
  }

  void control(int id) override {
    const Flag on = host_.isChecked(id) ? 1 : 0;
    switch (id) {
    case kGeneralMenuBar:
      requestMenuBar(on);
      break;
    case kGeneralSurface:
      storeSettingFlag(entryNamed("SURFACE"), on);
      break;
    case kGeneralSounds:
      storeSettingFlag(entryNamed("SOUNDS"), on);
      enableChoices();
      break;
    case kGeneralNoteFirst:
    case kGeneralNotesAll:
      // Both radio buttons set one flag, read from the "all" button, so a click on either stores
      // the same result.
      storeSettingFlag(entryNamed("SOUNDALL"), host_.isChecked(kGeneralNotesAll) ? 1 : 0);
      break;
    case kGeneralFastFile:
      storeSettingFlag(entryNamed("FASTFILE"), on);
      // The fast-file switch decides whether the filter choices can be used.
      enableChoices();
      flushFileCache();
      break;
    case kGeneralNoFilter:
    case kGeneralCallFilter:
      storeSettingFlag(entryNamed("FASTFILTER"), host_.isChecked(kGeneralCallFilter) ? 1 : 0);
      break;
    default:
      break;
    }
    host_.saveSettings();
  }

private:
  // Each radio pair can be changed only while its parent switch is on.
  void enableChoices() {
    host_.setEnabled(kGeneralNoteFirst, state.sounds != 0);
    host_.setEnabled(kGeneralNotesAll, state.sounds != 0);
    host_.setEnabled(kGeneralNoFilter, state.fastFile != 0);
    host_.setEnabled(kGeneralCallFilter, state.fastFile != 0);
  }
};

// "Test": the test and diagnostic flags.
class TestPage final : public NotebookPage {
public:
  using NotebookPage::NotebookPage;

  void refresh() override {
    for (const SwitchControl &c : kSwitches)
      host_.setChecked(c.id, *entryNamed(c.setting).flag != 0);
  }

  void control(int id) override {
    for (const SwitchControl &c : kSwitches) {
      if (c.id == id)
        storeSettingFlag(entryNamed(c.setting), host_.isChecked(id) ? 1 : 0);
    }
    host_.saveSettings();
  }

private:
  static constexpr SwitchControl kSwitches[] = {
      {511, "TRACE"}, {512, "DIAG"}, {513, "DIAG2"}, {514, "DIAGMSG"}, {515, "TEST"},
  };
};

// "Response": the mean against the goal, the graph's scale and the goal's slider.
class ResponsePage final : public NotebookPage {
public:
  using NotebookPage::NotebookPage;

  void init() override {
    enableScaleButtons();
    shownGoal_ = -1;
  }

  void refresh() override {
    host_.setChecked(kResponseGoalShow, settings.responseGoalShow != 0);
    const SettingEntry &goalEntry = entryNamed("RESPONSEGOAL");
    const int goal = readSettingNumber(goalEntry);
    if (goal != shownGoal_) {
      shownGoal_ = goal;
      // `settingSlider_` tells `sliderMoved` that the move came from the page, so no goal is
      // stored.
      settingSlider_ = true;
      // The goal is held in ms and the slider moves in steps of 10 ms, rounded and capped at 100.
      // Example: goal 455 gives 46, and 1234 gives 100.
      host_.setSliderPosition(kResponseSlider, std::min((goal + 5) / 10, 100));
      settingSlider_ = false;
      showGoal();
    }
    int32_t ring[100];
    int next = 0;
    int over = 0;
    int count = 0;
    {
      // The ring and its counters are copied under `stateLock` and averaged outside it.
      std::lock_guard<std::mutex> guard(stateLock);
      std::copy(std::begin(state.counters.responseTimes), std::end(state.counters.responseTimes),
                ring);
      next = state.counters.responseIndex;
      over = settings.responseOver;
      count = state.counters.responseCount;
    }
    // `ringAverage` gets at most 100 stored times and a window no larger than that. Example: count
    // 250 and over 20 give 100 and 20.
    const int stored = std::min(count, 100);
    const int mean = ringAverage(ring, stored, next, std::min(over, stored));
    char text[48] = "";
    // A mean of 0 leaves the text empty.
    if (mean != 0) {
      std::snprintf(text, sizeof text, "Average is %ss", formatSeconds(mean).c_str());
    }
    host_.setText(kResponseAverage, text);
    // The first colour is used at or under the goal, the second up to twice the goal, the third
    // beyond. Example with goal 500: 800 takes the second colour and 1200 the third.
    host_.setTextColour(kResponseAverage, mean <= goal       ? 0x00A000u
                                          : mean <= 2 * goal ? 0xC0A000u
                                                             : 0xA00000u);
    host_.refreshGraph();
  }

  void control(int id) override {
    if (id == kResponseScaleDown || id == kResponseScaleUp) {
      const SettingEntry &scale = entryHolding(&settings.responseScale);
      const int now = readSettingNumber(scale);
      const int wanted = id == kResponseScaleUp ? now + 1 : now - 1;
      // The new scale is clamped to the entry's own range, so pressing a button at either end
      // stores the same value.
      storeSettingNumber(scale, std::clamp(wanted, scale.lowest, scale.highest));
      enableScaleButtons();
      host_.refreshPage();
      return;
    }
    if (id == kResponseGoalShow) {
      storeSettingFlag(entryNamed("RESPONSEGOALSHOW"), host_.isChecked(id) ? 1 : 0);
      host_.refreshMainWindow();
    }
  }

  void sliderMoved(int id, int position) override {
    if (id != kResponseSlider)
      return;
    // Moves made by `refresh` store nothing; only the operator's moves change the goal.
    if (!settingSlider_) {
      const SettingEntry &goalEntry = entryNamed("RESPONSEGOAL");
      // Position p gives a goal of 10p ms, at most 10000; position 37 gives 370.
      const int goal = std::min(position * 10, 10000);
      if (goal != readSettingNumber(goalEntry)) {
        storeSettingNumber(goalEntry, goal);
        shownGoal_ = goal;
        // The main window is refreshed when the goal is shown there, else only the page is.
        if (settings.responseGoalShow != 0)
          host_.refreshMainWindow();
        else
          host_.refreshPage();
      }
    }
    // The goal text follows every move, including those made by `refresh`.
    showGoal();
  }

  // Scale, goal and colour switch are saved with the next settings save.
  void shutdown() override { host_.saveSettings(); }

private:
  void enableScaleButtons() {
    // The buttons use the fixed limits 1 and 10, not the entry's range.
    host_.setEnabled(kResponseScaleDown, settings.responseScale > 1);
    host_.setEnabled(kResponseScaleUp, settings.responseScale < 10);
  }
  void showGoal() {
    char text[48];
    std::snprintf(text, sizeof text, "Response goal [%ss]", formatSeconds(shownGoal_).c_str());
    host_.setText(kResponseGoalBox, text);
  }

  int shownGoal_ = -1;         // the goal last shown, ms
  bool settingSlider_ = false; // the page itself moves the slider
};

} // namespace

std::unique_ptr<NotebookPage> makeNotebookPage(int index, PageHost &host) {
  if (index < 0 || index >= kNotebookPages)
    return nullptr;
  // The table's dialog number picks the class, so a row added without a matching case gives
  // nullptr.
  switch (kNotebookPageTable[index].dialog) {
  case 550:
    return std::make_unique<ResponsePage>(host);
  case 450:
    return std::make_unique<GeneralPage>(host);
  case 300:
    return std::make_unique<AuditPage>(host);
  case 200:
    return std::make_unique<LimitsPage>(host);
  case 270:
    return std::make_unique<Limits2Page>(host);
  case 350:
    return std::make_unique<DataDirPage>(host);
  case 400:
    return std::make_unique<FilterPage>(host);
  case 500:
    return std::make_unique<TestPage>(host);
  default:
    return nullptr;
  }
}
