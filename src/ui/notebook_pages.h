// The options notebook's behaviour, apart from any toolkit: the page table with its
// tabs and status lines, the dialog's place, and each page's rules (what a key
// stroke, a click, a refresh, an apply and a system shut-down do). Every setting is
// found, read, checked and stored through the settings table (core/settings_table.h),
// so a page's ranges and units are those of SET, EXTRACT and Kestrum.ini.
//
// A toolkit page owns its controls and implements `PageHost`; the page logic never
// holds a widget. Controls are named by their ids.
//
// Main thread only. Settings are stored under `stateLock` (through the table's
// helpers) and single values are read without it; texts and the response ring are
// copied under it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/helpers.h"

// The notebook's page table, in tab order.
struct NotebookPageEntry {
  const char *name;   // the tab text
  const char *suffix; // completes the status line " %s option%s"
  int dialog;         // the page's template id, which names the page kind
};
inline constexpr int kNotebookPages = 8;
extern const NotebookPageEntry kNotebookPageTable[kNotebookPages];
inline constexpr int kTestPageIndex = 7;

// True when the entry `index` is inserted at this opening ("Test" only while `test`).
[[nodiscard]] bool notebookPageInUse(int index, bool test) noexcept;
// True when the entry starts a tab of its own (its name differs from the previous one).
[[nodiscard]] bool notebookPageHasTab(int index) noexcept;
// " %s option%s" of the entry's name and suffix, into `buffer` of `size` bytes.
void notebookStatusLine(int index, char *buffer, int size) noexcept;

// Where the dialog stands: computed at its first opening and kept for the whole run,
// at x = 8 with its top in line with the main window's top (y at least 2; Qt's
// coordinates, y growing downwards).
struct NotebookPlacement {
  bool sized = false; // computed once per process
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
};
extern NotebookPlacement notebookPlacement;
// Fixes the placement at the first call for a dialog of `cx` x `cy` beside a main
// window whose frame top is at `mainTop`; later calls change nothing. Returns it.
const NotebookPlacement &placeNotebook(int mainTop, int cx, int cy) noexcept;

// Control ids of the pages.
enum PageControl : int {
  // "Limits", dialog 200.
  kLimitsMessage = 201,
  kLimitsApply = 202,
  kLimitsClients = 212,
  kLimitsWarning = 222,
  kLimitsFiles = 232,
  kLimitsTotal = 242,
  kLimitsInactive = 252,
  kLimitsWait = 262,
  // Second "Limits", dialog 270.
  kLimits2Message = 271,
  kLimits2Apply = 272,
  kLimits2Header = 282,
  kLimits2Body = 292,
  // "DataDir", dialog 350.
  kDataDirField = 352,
  kDataDirMessage = 353,
  kDataDirApply = 355,
  // "Filter", dialog 400.
  kFilterField = 402,
  kFilterMessage = 403,
  kFilterApply = 405,
  // "Audit", dialog 300.
  kAuditGmt = 350,
  // "General", dialog 450.
  kGeneralMenuBar = 461,
  kGeneralSurface = 462,
  kGeneralSounds = 466,
  kGeneralNoteFirst = 467,
  kGeneralNotesAll = 468,
  kGeneralFastFile = 471,
  kGeneralNoFilter = 472,
  kGeneralCallFilter = 473,
  // "Response", dialog 550.
  kResponseGraph = 552,
  kResponseAverage = 553,
  kResponseScaleDown = 556,
  kResponseScaleUp = 557,
  kResponseGoalBox = 561,
  kResponseSlider = 562,
  kResponseGoalShow = 563,
};

// Colours of a page's texts (0x00RRGGBB).
inline constexpr uint32_t kFieldWrong = 0xFF0000;
inline constexpr uint32_t kFieldRight = 0x000000;

// What a page asks of its toolkit page. Main thread only.
class PageHost {
public:
  virtual ~PageHost() = default;
  // An entry field's text (the page cuts it to the length it reads).
  [[nodiscard]] virtual std::string fieldText(int id) = 0;
  // Sets the text of an entry field, message area, static text or group box.
  virtual void setText(int id, const char *text) = 0;
  virtual void setTextColour(int id, uint32_t rgb) = 0;
  virtual void setEnabled(int id, bool enabled) = 0;
  [[nodiscard]] virtual bool isEnabled(int id) = 0;
  virtual void setChecked(int id, bool checked) = 0;
  [[nodiscard]] virtual bool isChecked(int id) = 0;
  // Moves the slider's arm; the toolkit may report the move back through
  // `ResponsePage::sliderMoved`.
  virtual void setSliderPosition(int id, int position) = 0;
  // Posts UM_SAVE_SETTINGS to the main window.
  virtual void saveSettings() = 0;
  // Posts UM_REFRESH to the main window, which passes it on to the page.
  virtual void refreshMainWindow() = 0;
  // Posts UM_REFRESH to the page itself.
  virtual void refreshPage() = 0;
  // Posts UM_REFRESH to the response graph.
  virtual void refreshGraph() = 0;
};

// One page's rules. The toolkit calls `init` once the controls exist, then
// `refresh` (the posted UM_REFRESH); afterwards each event as it comes.
class NotebookPage {
public:
  explicit NotebookPage(PageHost &host) noexcept : host_(host) {}
  virtual ~NotebookPage() = default;
  NotebookPage(const NotebookPage &) = delete;
  NotebookPage &operator=(const NotebookPage &) = delete;

  virtual void init() {}
  // UM_REFRESH: show the settings that changed since they were last shown.
  virtual void refresh() {}
  // The entry field `id` lost the focus (it stays the field being edited).
  virtual void fieldLeft(int /*id*/) {}
  // A key stroke in the page: re-check the field being edited.
  virtual void keyStroke() {}
  // UM_PAGE_APPLY.
  virtual void apply() {}
  // A button or check box `id` was clicked.
  virtual void control(int /*id*/) {}
  // The operator moved the slider `id` to `position` (also reported while the page
  // itself moves it).
  virtual void sliderMoved(int /*id*/, int /*position*/) {}
  // The system shuts down while the page is open.
  virtual void shutdown() {}

protected:
  PageHost &host_;
};

// Makes the page of the table entry `index`, or null for an index out of range.
[[nodiscard]] std::unique_ptr<NotebookPage> makeNotebookPage(int index, PageHost &host);

// The response page's slider: 101 increments of 10 ms; the label and tick of each.
struct SliderMark {
  ShortText<16> label; // "" when the increment has none
  int tick;            // tick length in pels, 0 for none
};
[[nodiscard]] SliderMark responseSliderMark(int increment) noexcept;
