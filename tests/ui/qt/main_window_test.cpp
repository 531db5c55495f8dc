// The Qt control window, headless: its menus trigger their commands, it closes only
// through the close sequence, a posted UM_HIDE minimises it, a dropped colour is
// saved by name, the status display reaches the screen the right way up, and the
// front end delivers what was posted before the window existed.
#include "ui/qt/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/statistics.h"
#include "core/colour_names.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "core/startup.h"
#include "ui/qt/status_widget.h"
#include "ui/qt/window_front_end.h"
#include "ui/status_display.h"

namespace {

// Runs Qt's event processing until `done` holds (at most two seconds).
bool processUntil(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The value of `key` in this server's section of Kestrum.ini, or empty.
std::string iniValue(const char *key) {
  char buffer[256] = "";
  int length = iniHandle.query(settings.iniApplication, key, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer) : std::string();
}

void setClients(int clients) {
  std::lock_guard<std::mutex> lock(stateLock);
  state.counters.clients = clients;
}

// Each test in a directory of its own with default records, port 8080 over HTTP and
// an open Kestrum.ini; the window is created, placed and shown as at start-up.
class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kestrum-qt-XXXXXX";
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
    window_->logic().startArchive = []() noexcept { return 0; };
    current = window_.get();
    setFrontEnd(
        [](int message, intptr_t mp1) noexcept { current->postFromAnyThread(message, mp1); });
    window_->loadAndPlace();
    ASSERT_TRUE(processUntil([this] { return window_->isVisible(); }));
  }
  void TearDown() override {
    closeBoxes();
    window_.reset();
    closeProfile();
    setFrontEnd(nullptr);
    state = ServerState{};
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::vector<QMessageBox *> boxes() const {
    std::vector<QMessageBox *> shown;
    for (QMessageBox *box : window_->findChildren<QMessageBox *>())
      if (box->isVisible())
        shown.push_back(box);
    return shown;
  }
  void closeBoxes() {
    if (!window_)
      return;
    for (QMessageBox *box : boxes())
      box->done(0);
    QCoreApplication::processEvents();
  }

  static inline MainWindow *current = nullptr; // the window the front end posts to
  std::filesystem::path previous_;
  std::string directory_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, TitleAndMenus) {
  EXPECT_EQ(window_->windowTitle().toStdString(), "Kestrum  [HTTP, port 8080]");

  QMenuBar *bar = window_->menuBar();
  std::vector<std::string> barItems;
  for (QAction *action : bar->actions())
    barItems.push_back(action->text().toStdString());
  EXPECT_EQ(barItems, (std::vector<std::string>{"&Options", "&Actions"}));
  auto *helpBar = qobject_cast<QMenuBar *>(bar->cornerWidget(Qt::TopRightCorner));
  ASSERT_NE(helpBar, nullptr);
  ASSERT_EQ(helpBar->actions().size(), 1);
  EXPECT_EQ(helpBar->actions()[0]->text().toStdString(), "&Help");

  std::vector<std::string> popupItems;
  for (QAction *action : window_->popupMenu()->actions())
    popupItems.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_EQ(popupItems, (std::vector<std::string>{"&Help about Kestrum", "-", "&Actions", "-",
                                                  "&Options notebook"}));

  QMenu *actions = bar->actions()[1]->menu();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(window_->popupMenu()->actions()[2]->menu(), actions); // the same sub-menu
  std::vector<std::string> items;
  std::vector<int> ids;
  for (QAction *action : actions->actions()) {
    items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    ids.push_back(action->data().toInt());
  }
  EXPECT_EQ(items, (std::vector<std::string>{"&Move audit to archive", "-", "&Reset all counts",
                                             "Reset &error count", "Reset &limits count",
                                             "Reset &transaction count", "Reset &byte counts",
                                             "Reset &peak indicator", "Reset re&sponse times"}));
  EXPECT_EQ(ids, (std::vector<int>{121, 0, 111, 116, 117, 115, 113, 112, 114}));
}

TEST_F(MainWindowTest, MenusTriggerTheirCommands) {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    state.counters.errors = 4;
    state.counters.limits = 2;
  }
  window_->commandAction(kCommandResetErrors)->trigger();
  EXPECT_EQ(state.counters.errors, 0);
  EXPECT_EQ(state.counters.limits, 2);
  window_->commandAction(kCommandResetLimits)->trigger();
  EXPECT_EQ(state.counters.limits, 0);

  // Moving the audit file disables the item (in both menus) until the move is done.
  QAction *move = window_->commandAction(kCommandMoveAudit);
  move->trigger();
  EXPECT_FALSE(move->isEnabled());
  window_->postFromAnyThread(UM_ARCHIVE_DONE, 0);
  ASSERT_TRUE(processUntil([move] { return move->isEnabled(); }));

  // Help shows the about box.
  window_->commandAction(kCommandAbout)->trigger();
  ASSERT_TRUE(processUntil([this] { return !boxes().empty(); }));
  EXPECT_EQ(boxes()[0]->windowTitle().toStdString(), "Help about Kestrum 2.40  [64-bit]");
  EXPECT_TRUE(boxes()[0]->text().startsWith(
      "This program runs a World-Wide Web or Gopher server, using a Rexx filter."));
}

TEST_F(MainWindowTest, ClosesOnlyThroughTheCloseSequence) {
  setClients(2);
  window_->close(); // the frame's close button
  ASSERT_TRUE(processUntil([this] { return !boxes().empty(); }));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->loopEnded());
  QMessageBox *notice = boxes()[0];
  EXPECT_EQ(notice->windowTitle().toStdString(), "Exit Kestrum");
  EXPECT_TRUE(notice->text().startsWith(
      "Kestrum close delayed because one or more clients are active.\n\nSelect 'Enter'"));

  // The notice goes by itself when the last client ends.
  setClients(0);
  window_->postFromAnyThread(UM_REFRESH, 0);
  ASSERT_TRUE(processUntil([this] { return window_->loopEnded(); }));
  EXPECT_TRUE(processUntil([this] { return boxes().empty(); }));
  EXPECT_EQ(state.stopRequested, 1);
  EXPECT_FALSE(iniValue("WinPos").empty());
  EXPECT_EQ(iniValue("WinState").rfind("RESTORE ", 0), 0u);
}

TEST_F(MainWindowTest, EnterInTheNoticeClosesAtOnce) {
  setClients(3);
  window_->commandAction(kCommandClose)->trigger(); // Ctrl+Alt+F3
  ASSERT_TRUE(processUntil([this] { return !boxes().empty(); }));
  QTest::keyClick(boxes()[0], Qt::Key_Return);
  ASSERT_TRUE(processUntil([this] { return window_->loopEnded(); }));
}

TEST_F(MainWindowTest, PostedHideMinimisesAndRestores) {
  std::thread([] { requestHidden(1); }).join();
  ASSERT_TRUE(processUntil([this] { return window_->isMinimized(); }));
  EXPECT_EQ(state.hidden, 1);
  std::thread([] { requestHidden(0); }).join();
  ASSERT_TRUE(processUntil([this] { return !window_->isMinimized(); }));
  EXPECT_EQ(state.hidden, 0);

  std::thread([] { requestMenuBar(0); }).join();
  ASSERT_TRUE(processUntil([this] { return window_->menuBar()->isHidden(); }));
  EXPECT_EQ(settings.menuBar, 0);
}

TEST_F(MainWindowTest, DroppedColourIsSavedByName) {
  QMimeData mime;
  mime.setColorData(QColor(0x40, 0x80, 0xC0));
  // As a drag would: the enter makes the display the drop's target.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_->statusWidget(), &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_->statusWidget(), &drop);
  EXPECT_EQ(windowPlacement.backgroundColour, 0x4080C0u);
  char colour[40];
  EXPECT_EQ(iniValue("WinState"), std::string("RESTORE ") + colourName(0x4080C0, colour));

  // The next paint uses it.
  ASSERT_TRUE(processUntil([] { return true; }));
  const QImage image = window_->statusWidget()->grab().toImage();
  EXPECT_EQ(image.pixelColor(image.width() - 2, image.height() - 2), QColor(0x40, 0x80, 0xC0));
}

TEST_F(MainWindowTest, StatusDisplayIsDrawnTheRightWayUp) {
  window_->statusWidget()->resize(218, 120);
  {
    std::lock_guard<std::mutex> lock(stateLock);
    state.counters.clients = 16;
    state.counters.peakClients = 16;
  }
  settings.limitClients = 20;
  settings.limitWarning = 75;
  const QImage image = window_->statusWidget()->grab().toImage();
  ASSERT_EQ(image.width(), 218);
  ASSERT_EQ(image.height(), 120);
  // The bar lies 10 to 19 pels from the top; green up to x = 158, red to 168.
  EXPECT_EQ(image.pixelColor(20, 14), QColor::fromRgb(kClientsGreen));
  EXPECT_EQ(image.pixelColor(160, 14), QColor::fromRgb(kWarningRed));
  EXPECT_EQ(image.pixelColor(169, 14), QColor::fromRgb(kBlack)); // the bar's end
  EXPECT_EQ(image.pixelColor(180, 14), QColor::fromRgb(0xD0D0D0));
  EXPECT_EQ(image.pixelColor(8, 14), QColor::fromRgb(kBlack));   // frame, left
  EXPECT_EQ(image.pixelColor(209, 14), QColor::fromRgb(kWhite)); // frame, right
  // Navy text below the bar, none above it.
  bool textBelow = false;
  for (int y = 21; y < 60 && !textBelow; ++y)
    for (int x = 9; x < 100 && !textBelow; ++x)
      textBelow = image.pixelColor(x, y) == QColor::fromRgb(kTextNavy);
  EXPECT_TRUE(textBelow);
  for (int x = 0; x < 218; ++x)
    ASSERT_EQ(image.pixelColor(x, 5), QColor::fromRgb(0xD0D0D0)) << x;
}

// The front end as main drives it: what other threads post before the window exists
// arrives once it does, and the loop runs until the close sequence ends it.
TEST(WindowFrontEnd, DeliversEarlyPostsAndRunsUntilTheClose) {
  const auto previous = std::filesystem::current_path();
  char pattern[] = "/tmp/kestrum-qt-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::current_path(pattern);
  settings = ServerSettings{};
  state = ServerState{};
  state.port = 80;
  state.httpMode = 1;
  deriveStartNames(0);
  resetSavedTexts();

  installWindowFrontEnd();
  std::thread([] { requestMenuBar(0); }).join();
  int argc = 1;
  char name[] = "kestrum";
  char *argv[] = {name, nullptr};
  ASSERT_EQ(createControlWindow(argc, argv, true), 0);

  // The filter's CLOSE, then its transaction's end: the loop ends with code 1.
  std::thread([] {
    requestClose();
    notifyConnection(0);
  }).join();
  EXPECT_EQ(runWindowFrontEnd(), 1);
  EXPECT_EQ(settings.menuBar, 0);
  EXPECT_FALSE(iniValue("WinPos").empty());

  setFrontEnd(nullptr);
  closeProfile();
  state = ServerState{};
  std::filesystem::current_path(previous);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

} // namespace
