// The options notebook in Qt, headless: opened from the window's "Options" command,
// its tabs and status lines, typing into the Limits fields (messages, red text and
// the Apply button), check boxes and the goal slider changing the settings, and a
// change made elsewhere (as by a filter's SET) reaching the open page.
#include "ui/qt/options_notebook.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "core/settings_table.h"
#include "core/startup.h"
#include "ui/qt/main_window.h"

namespace {

// Runs Qt's event processing, in slices of at most 20 ms, until `done` holds; it returns false
// after two seconds so a test fails through its ASSERT rather than hanging.
bool processUntil(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Each test runs in a temporary directory of its own, with default settings, port 8080 over HTTP
// and an open profile. The main window is created, placed and shown as at start-up, and the
// options notebook is reached through it.
class OptionsNotebookTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The working directory is changed before openProfile, so the profile it opens lives in the
    // temporary directory and is removed with it.
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kestrum-nb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
    settings = ServerSettings{};
    state = ServerState{};
    state.port = 8080;
    state.httpMode = 1;
    windowPlacement = WindowPlacement{};
    deriveStartNames(0);
    resetSavedTexts();
    ASSERT_EQ(openProfile(), 0);
    window_ = std::make_unique<MainWindow>();
    current = window_.get();
    // The lambda captures nothing, so it reaches the window through the static `current`, which
    // must be set before any post arrives.
    setFrontEnd(
        [](int message, intptr_t mp1) noexcept { current->postFromAnyThread(message, mp1); });
    window_->loadAndPlace();
    // Placing the window only queues its showing, so the events are processed until it is visible.
    ASSERT_TRUE(processUntil([this] { return window_->isVisible(); }));
  }
  void TearDown() override {
    // The window goes first, while the profile and front end it may use still exist; the old
    // directory is restored before the temporary one is removed.
    window_.reset();
    closeProfile();
    setFrontEnd(nullptr);
    state = ServerState{};
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Triggers the window's Options command and waits for the notebook to appear; on a timeout this
  // returns null, so each caller asserts on the result.
  OptionsNotebook *open() {
    window_->commandAction(kCommandOptions)->trigger();
    EXPECT_TRUE(processUntil([this] { return window_->notebook() != nullptr; }));
    return window_->notebook();
  }
  // Turns to the tab named `name` and lets the new page be laid out.
  static void turnTo(OptionsNotebook *notebook, const char *name) {
    // If no tab carries `name`, the current tab stays as it was.
    for (int tab = 0; tab < notebook->tabs()->count(); ++tab)
      if (notebook->tabs()->tabText(tab) == QString::fromUtf8(name))
        notebook->tabs()->setCurrentIndex(tab);
    QCoreApplication::processEvents();
  }
  template <typename T> static T *control(OptionsNotebook *notebook, int id) {
    // qobject_cast yields null when the control is not a T, which the callers' asserts catch.
    return qobject_cast<T *>(notebook->page()->control(id));
  }
  // Clicks a check box on its square, as a person does (its text may end well
  // before the middle of a wide box).
  static void clickBox(QWidget *box) {
    // x = 6 lands on the square at the box's left edge, at half its height.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  }
  // Select-all then Backspace empties the field, and keyClicks types one key at a time, so the
  // field's check runs on every prefix: "35" is checked as "3" and then as "35".
  static void retype(QLineEdit *field, const char *text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, QString::fromUtf8(text));
  }

  static inline MainWindow *current = nullptr;
  std::filesystem::path previous_;
  std::string directory_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(OptionsNotebookTest, OpensOnceWithItsTabs) {
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  EXPECT_EQ(notebook->windowTitle(), QStringLiteral("Kestrum options"));
  QStringList tabs;
  for (int tab = 0; tab < notebook->tabs()->count(); ++tab)
    tabs << notebook->tabs()->tabText(tab);
  EXPECT_EQ(tabs, (QStringList{"Response", "General", "Audit", "Limits", "DataDir", "Filter"}));
  EXPECT_EQ(notebook->pageIndex(), 0);
  // A second "Options" shows the same dialog.
  window_->commandAction(kCommandOptions)->trigger();
  EXPECT_EQ(window_->notebook(), notebook);
  // A second trigger keeps the one dialog where it already stands, eight pels from the left.
  EXPECT_EQ(notebook->pos().x(), 8);

  // The Limits tab holds both pages; the page button turns to the second.
  turnTo(notebook, "Limits");
  // The page index counts pages, not tabs: Limits is the fourth tab and page 3, and its second
  // page, still on the same tab, is page 4.
  EXPECT_EQ(notebook->pageIndex(), 3);
  auto labels = notebook->tabs()->currentWidget()->findChildren<QLabel *>();
  bool status = false;
  for (QLabel *label : labels)
    status = status || label->text() == " Limits options [page 1 of 2]";
  EXPECT_TRUE(status);
  QPushButton *next = nullptr;
  for (QPushButton *button : notebook->tabs()->currentWidget()->findChildren<QPushButton *>())
    if (button->text() == ">" && button->isVisible())
      next = button;
  ASSERT_NE(next, nullptr);
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_TRUE(processUntil([&] { return notebook->pageIndex() == 4; }));
  EXPECT_NE(control<QLineEdit>(notebook, kLimits2Header), nullptr);
}

TEST_F(OptionsNotebookTest, TestTabOnlyWhileTestIsOn) {
  state.test = 1;
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  // With state.test set, a seventh tab, "Test", follows the six usual ones.
  EXPECT_EQ(notebook->tabs()->count(), 7);
  EXPECT_EQ(notebook->tabs()->tabText(6), QStringLiteral("Test"));
}

TEST_F(OptionsNotebookTest, TypingIntoLimitsChecksEachKeyStroke) {
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  turnTo(notebook, "Limits");
  auto *clients = control<QLineEdit>(notebook, kLimitsClients);
  auto *message = control<QLabel>(notebook, kLimitsMessage);
  auto *apply = control<QPushButton>(notebook, kLimitsApply);
  ASSERT_TRUE(clients && message && apply);
  // The field starts at the default of 20, and Apply stays off until a valid change is made.
  EXPECT_EQ(clients->text(), QStringLiteral("20"));
  EXPECT_FALSE(apply->isEnabled());

  // An invalid value sets the message, turns the text red and keeps Apply off.
  retype(clients, "0");
  EXPECT_EQ(message->text(), QStringLiteral("'0' is not valid for maximum clients."));
  EXPECT_EQ(clients->palette().color(QPalette::Text), QColor(Qt::red));
  EXPECT_FALSE(apply->isEnabled());

  // A valid value clears the message, turns the text black again and enables Apply.
  retype(clients, "35");
  EXPECT_EQ(message->text(), QString());
  EXPECT_EQ(clients->palette().color(QPalette::Text), QColor(Qt::black));
  ASSERT_TRUE(apply->isEnabled());

  auto *total = control<QLineEdit>(notebook, kLimitsTotal);
  // A check across fields: a total timeout of 30 fails against the inactive timeout, while 0 is
  // accepted.
  retype(total, "30");
  EXPECT_EQ(message->text(), QStringLiteral("Total client timeout must be larger than, or the "
                                            "same as, inactive timeout."));
  EXPECT_FALSE(apply->isEnabled());
  retype(total, "0");
  ASSERT_TRUE(apply->isEnabled());

  // Apply stores both fields in the settings and then disables itself until the next change.
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(settings.limitClients, 35);
  EXPECT_EQ(settings.limitTimeTotal, 0);
  EXPECT_FALSE(apply->isEnabled());
}

TEST_F(OptionsNotebookTest, CheckBoxesChangeTheSettings) {
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  turnTo(notebook, "Audit");
  auto *info = control<QCheckBox>(notebook, 311);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isChecked());
  clickBox(info);
  EXPECT_EQ(settings.auditInfo, 0);
  // The change is saved.
  EXPECT_TRUE(processUntil([] {
    char buffer[256] = "";
    return iniHandle.query(settings.iniApplication, "Settings", buffer, sizeof buffer) > 0;
  }));

  turnTo(notebook, "General");
  auto *sounds = control<QCheckBox>(notebook, kGeneralSounds);
  auto *all = control<QWidget>(notebook, kGeneralNotesAll);
  ASSERT_TRUE(sounds && all);
  // The all-notes control follows the sounds box: it is disabled while sounds are off and enabled
  // once they are on.
  EXPECT_FALSE(all->isEnabled());
  clickBox(sounds);
  EXPECT_EQ(state.sounds, 1);
  EXPECT_TRUE(all->isEnabled());
}

TEST_F(OptionsNotebookTest, SliderMovesTheGoal) {
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  auto *slider = control<QSlider>(notebook, kResponseSlider);
  auto *goal = control<QGroupBox>(notebook, kResponseGoalBox);
  ASSERT_TRUE(slider && goal);
  // The slider and the goal box agree from the start: 33 shows as 0.333s.
  EXPECT_EQ(slider->value(), 33);
  EXPECT_EQ(goal->title(), QStringLiteral("Response goal [0.333s]"));
  slider->setFocus();
  // Each Right step adds one, so 17 steps take 33 to 50, which stores a goal of 500 and shows as
  // 0.5s.
  for (int i = 0; i < 17; ++i)
    QTest::keyClick(slider, Qt::Key_Right);
  EXPECT_EQ(slider->value(), 50);
  EXPECT_EQ(settings.responseGoal, 500);
  EXPECT_EQ(goal->title(), QStringLiteral("Response goal [0.5s]"));
}

TEST_F(OptionsNotebookTest, AChangeMadeElsewhereShowsOnTheOpenPage) {
  OptionsNotebook *notebook = open();
  ASSERT_NE(notebook, nullptr);
  turnTo(notebook, "Limits");
  auto *clients = control<QLineEdit>(notebook, kLimitsClients);
  ASSERT_NE(clients, nullptr);
  // As a filter's SET does: store through the table, then ask the window to refresh.
  storeSettingNumber(*findSetting("LIMITCLIENTS"), 144);
  postToWindow(UM_REFRESH);
  EXPECT_TRUE(processUntil([&] { return clients->text() == QStringLiteral("144"); }));
}

} // namespace
