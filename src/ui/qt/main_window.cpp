/*
 * The Qt main window that holds the status display and passes every decision to the toolkit-free
 * `logic_`. Menus, accelerators, the single-shot timer, the frame's close button and its state
 * changes all end in calls on `logic_`, which calls back through the methods here to place the
 * frame, open boxes, play tones and open the options notebook. Messages from any thread travel as
 * a custom QEvent and are handled on the main thread in `event`, which drops them once `endLoop`
 * has run. `loadAndPlace` comes first: it fixes the placement and loads the settings before it
 * posts UM_INIT_WINDOW.
 */
#include "ui/qt/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QString>

#include <new>

#include "audit/diag.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "ui/qt/options_notebook.h"
#include "ui/qt/status_widget.h"
#include "ui/status_display.h"

namespace {

// The Qt event that carries a posted message.
class MessageEvent final : public QEvent {
public:
  // Carries one posted message and its parameter to the main thread.
  MessageEvent(int message, intptr_t mp1) noexcept : QEvent(type()), message_(message), mp1_(mp1) {}
  static QEvent::Type type() noexcept {
    // Registered once, on the first call, so every MessageEvent shares the one type that `event`
    // tests for.
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  [[nodiscard]] int message() const noexcept { return message_; }
  [[nodiscard]] intptr_t mp1() const noexcept { return mp1_; }

private:
  int message_;
  intptr_t mp1_;
};

constexpr uint32_t kDefaultBackground = 0xD0D0D0;

// A menu text with its '~' mnemonic marker as Qt's '&'.
QString menuText(const char *text) {
  // Each '~' becomes '&', so "~Actions" turns into "&Actions" and Qt underlines the A as the
  // mnemonic.
  return QString::fromUtf8(text).replace(QLatin1Char('~'), QLatin1Char('&'));
}

// The program's icon: the status bar in miniature.
QIcon programIcon() {
  // Drawn on a 32 x 32 pixmap: a black border, a grey bar whose left part is green and then red,
  // and two navy strokes.
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor::fromRgb(kDefaultBackground));
  QPainter painter(&pixmap);
  painter.setPen(QColor::fromRgb(kBlack));
  painter.drawRect(0, 0, 31, 31);
  painter.fillRect(4, 12, 24, 9, QColor::fromRgb(kPeakGrey));
  painter.fillRect(4, 12, 14, 9, QColor::fromRgb(kClientsGreen));
  painter.fillRect(18, 12, 5, 9, QColor::fromRgb(kWarningRed));
  painter.fillRect(4, 24, 22, 2, QColor::fromRgb(kTextNavy));
  painter.fillRect(4, 6, 16, 2, QColor::fromRgb(kTextNavy));
  return QIcon(pixmap);
}

} // namespace

MainWindow::MainWindow() : logic_(*this) {
  status_ = new StatusWidget(this);
  setCentralWidget(status_);
  setWindowIcon(programIcon());
  buildMenus();
  // The menu opens 2 pels up and left of the pointer.
  status_->onContextMenu = [this](const QPoint &global) { popup_->popup(global - QPoint(2, 2)); };
  status_->onColourDropped = [this](uint32_t rgb) { logic_.colourDropped(rgb); };
  // Single-shot, so a refresh repeats only if `logic_.timerFired` starts the timer again through
  // `startRefreshTimer`.
  refreshTimer_.setSingleShot(true);
  QObject::connect(&refreshTimer_, &QTimer::timeout, this, [this] { logic_.timerFired(); });
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus() {
  actions_ = new QMenu(menuText("~Actions"), this);
  for (const MenuEntry &entry : kActionsMenu) {
    // Entries with id 0 become separators, not commands.
    if (entry.id == 0)
      actions_->addSeparator();
    else
      commandItem(actions_, entry.id, entry.text);
  }

  // The action bar: "~Options" as a plain item, the "~Actions" sub-menu, and "~Help"
  // set apart at the bar's right end.
  QMenuBar *bar = menuBar();
  // With no menu the action is only created and registered; the caller puts it on the bar itself.
  QAction *options = commandItem(nullptr, kCommandOptions, "~Options");
  bar->addAction(options);
  bar->addMenu(actions_);
  // A menu bar of its own, used as the corner widget, keeps "~Help" at the right end.
  auto *helpBar = new QMenuBar(bar);
  helpBar->addAction(commandItem(nullptr, kCommandAbout, "~Help"));
  bar->setCornerWidget(helpBar, Qt::TopRightCorner);

  // The pop-up menu: help first, the same sub-menu, the notebook last.
  popup_ = new QMenu(this);
  commandItem(popup_, kCommandAbout, "~Help about Kestrum");
  popup_->addSeparator();
  popup_->addMenu(actions_);
  popup_->addSeparator();
  commandItem(popup_, kCommandOptions, "~Options notebook");

  // Accelerators that work with the menu bar hidden too: Ctrl+Alt+F3 closes, F1 is
  // help.
  auto *close = new QAction(this);
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F3));
  QObject::connect(close, &QAction::triggered, this, [this] { logic_.command(kCommandClose); });
  // Added to the window rather than to a menu, so the shortcut still fires when the menu bar is
  // hidden.
  addAction(close);
  commands_[kCommandClose] = close;
  auto *help = new QAction(this);
  help->setShortcut(QKeySequence(Qt::Key_F1));
  QObject::connect(help, &QAction::triggered, this, [this] { logic_.command(kCommandAbout); });
  addAction(help);
}

// An item for command `id`; an id met before gets a second action of its own (the
// items of one id are enabled and disabled together).
QAction *MainWindow::commandItem(QMenu *menu, int id, const char *text) {
  auto *action = new QAction(menuText(text), this);
  action->setData(id);
  QObject::connect(action, &QAction::triggered, this, [this, id] { logic_.command(id); });
  if (menu != nullptr)
    menu->addAction(action);
  // `commands_` keeps only the first action of each id, and `commandAction` returns that one;
  // `setMenuItemEnabled` finds every action by its data instead.
  if (commands_.count(id) == 0)
    commands_[id] = action;
  return action;
}

QAction *MainWindow::commandAction(int id) const {
  auto found = commands_.find(id);
  return found != commands_.end() ? found->second : nullptr;
}

void MainWindow::postFromAnyThread(int message, intptr_t mp1) noexcept {
  try {
    // Qt takes ownership of the event and frees it once it has been delivered.
    QCoreApplication::postEvent(this, new MessageEvent(message, mp1));
  } catch (const std::bad_alloc &) {
    // No memory for the event: the message is lost, as a full queue would lose it.
  }
}

void MainWindow::loadAndPlace() noexcept {
  windowPlacement.backgroundColour = kDefaultBackground;
  // Used when there is no primary screen. The default place comes from the available area, while
  // `keepOnScreen` clamps against the full screen size.
  ScreenArea available{0, 0, 1024, 768};
  int screenWidth = available.width;
  int screenHeight = available.height;
  if (const QScreen *screen = QGuiApplication::primaryScreen(); screen != nullptr) {
    const QRect area = screen->availableGeometry();
    available = ScreenArea{area.x(), area.y(), area.width(), area.height()};
    screenWidth = screen->geometry().width();
    screenHeight = screen->geometry().height();
  } else if (state.diag != 0) {
    diagPrint("DevQueryCaps failed\n");
  }
  // The order matters: defaults first, then the saved placement over them, then the clamp, then
  // the settings. UM_INIT_WINDOW is only posted, so the frame is set up once the event loop runs.
  setDefaultPlacement(defaultTaskArea(available), windowPlacement);
  loadWindowPlacement();
  keepOnScreen(screenWidth, screenHeight, windowPlacement);
  loadSettings();
  post(UM_INIT_WINDOW, 0);
}

void MainWindow::post(int message, intptr_t mp1) noexcept {
  postFromAnyThread(message, mp1);
}

void MainWindow::startRefreshTimer(int ms) noexcept {
  refreshTimer_.start(ms);
}

void MainWindow::stopRefreshTimer() noexcept {
  refreshTimer_.stop();
}

void MainWindow::repaint() noexcept {
  status_->update();
  // The page on view shows the live settings.
  if (notebook_ != nullptr)
    notebook_->refresh();
}

void MainWindow::endLoop() noexcept {
  // Set before the loop exits, so messages still queued find `event` ignoring them.
  loopEnded_ = true;
  dismissCloseDelay();
  QCoreApplication::exit(0);
}

void MainWindow::playTone(int hz, int ms) noexcept {
  tones_.play(hz, ms);
}

void MainWindow::setTitle(const char *title) noexcept {
  setWindowTitle(QString::fromUtf8(title));
}

void MainWindow::showFrame(const WindowPlacement &placement, const InitialShow &show) noexcept {
  move(placement.windowX, placement.windowY);
  // The size is only applied when both sides are positive; otherwise the current size stays.
  if (placement.windowCx > 0 && placement.windowCy > 0)
    resize(placement.windowCx, placement.windowCy);
  if (show.minimised)
    showMinimized();
  else if (show.maximised)
    showMaximized();
  else
    this->show();
  if (show.surface) {
    raise();
    activateWindow();
  }
}

FramePosition MainWindow::framePosition() noexcept {
  return FramePosition{isMinimized(), isMaximized(), x(), y(), width(), height()};
}

void MainWindow::setMenuItemEnabled(int id, bool enabled) noexcept {
  // This matches every action whose data is `id`, so all items of one command change together.
  for (QAction *action : findChildren<QAction *>()) {
    if (action->data().toInt() == id)
      action->setEnabled(enabled);
  }
}

bool MainWindow::menuBarShown() noexcept {
  return !menuBar()->isHidden();
}

void MainWindow::setMenuBarShown(bool shown) noexcept {
  menuBar()->setVisible(shown);
}

void MainWindow::setMinimised(bool minimised) noexcept {
  if (minimised) {
    showMinimized();
    return;
  }
  // Clears only the minimised bit, so a maximised frame comes back maximised, and marks the window
  // active.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

QMessageBox *MainWindow::openBox(int icon, const char *title, const char *text, int button) {
  // `icon` and `button` are cast straight to Qt's enums, so callers pass QMessageBox values.
  // WA_DeleteOnClose frees the box once it closes.
  auto *box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), QString::fromUtf8(title),
                              QString::fromUtf8(text),
                              static_cast<QMessageBox::StandardButton>(button), this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

void MainWindow::showCloseDelay(const char *text) noexcept {
  // At most one close notice is open at a time.
  if (closeNotice_)
    return;
  QMessageBox *box = openBox(QMessageBox::Information, "Exit Kestrum", text, QMessageBox::NoButton);
  QPushButton *enter = box->addButton(QStringLiteral("Enter"), QMessageBox::AcceptRole);
  box->setDefaultButton(enter);
  closeNotice_ = box;
  QObject::connect(box, &QDialog::finished, this, [this] {
    // The pointer is cleared before `logic_` hears the answer, so a new notice can open from
    // within `closeNoticeAnswered`.
    closeNotice_ = nullptr;
    logic_.closeNoticeAnswered();
  });
  box->open();
}

void MainWindow::dismissCloseDelay() noexcept {
  if (!closeNotice_)
    return;
  QMessageBox *box = closeNotice_;
  closeNotice_ = nullptr;
  // Disconnected first, so a notice closed by code does not report `closeNoticeAnswered`.
  QObject::disconnect(box, nullptr, this, nullptr);
  box->close();
}

void MainWindow::showAlert(const char *title, const char *text) noexcept {
  // The frame is restored first, so the alert opens over a window that can be seen.
  if (isMinimized())
    setMinimised(false);
  activateWindow();
  QMessageBox *box = openBox(QMessageBox::Warning, title, text, QMessageBox::Cancel);
  QObject::connect(box, &QDialog::finished, this, [this] { logic_.alertAnswered(); });
  box->open();
}

void MainWindow::showWarning(const char *title, const char *text) noexcept {
  // No answer is reported back to `logic_` for a warning.
  openBox(QMessageBox::Warning, title, text, QMessageBox::Cancel)->open();
}

void MainWindow::showInformation(const char *title, const char *text) noexcept {
  openBox(QMessageBox::Information, title, text, QMessageBox::Ok)->open();
}

void MainWindow::openOptions() noexcept {
  // At most one notebook: a second "Options" brings the open one forward.
  if (notebook_ == nullptr) {
    // The notebook posts its messages through this window and uses the frame's top to place
    // itself.
    notebook_ = new OptionsNotebook([this](int message, intptr_t mp1) { post(message, mp1); },
                                    frameGeometry().top(), this);
  }
  notebook_->show();
  notebook_->raise();
  notebook_->activateWindow();
}

bool MainWindow::event(QEvent *event) {
  if (event->type() == MessageEvent::type()) {
    // After the loop ended, late messages of other threads find nothing to do.
    const auto *message = static_cast<const MessageEvent *>(event);
    if (!loopEnded_)
      logic_.handleMessage(message->message(), message->mp1());
    // The event counts as handled even when it is dropped, so QMainWindow never sees it.
    return true;
  }
  return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent *event) {
  // The close sequence decides when the window goes; the frame's close button only
  // asks for it.
  event->ignore();
  post(kCloseMessage, 0);
}

void MainWindow::changeEvent(QEvent *event) {
  // Every state change is reported with the current minimised flag, including changes that only
  // maximise or restore.
  if (event->type() == QEvent::WindowStateChange)
    logic_.frameMinimised(isMinimized());
  QMainWindow::changeEvent(event);
}
