// The control window in Qt: a main window whose menu bar is the action bar, whose
// central widget is the status display, with the pop-up menu, the accelerators, the
// message boxes, the refresh timer and the tones. It only draws and forwards: every
// posted message, command, timer, minimise and dropped colour goes to `WindowLogic`,
// which asks back through the `WindowHost` operations.
//
// Main thread only, except `postFromAnyThread`, which any thread may call: it posts a
// Qt event and never waits.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <map>

#include "ui/qt/options_notebook.h"
#include "ui/qt/tone_player.h"
#include "ui/window_logic.h"

class QAction;
class QMenu;
class QMessageBox;
class StatusWidget;

class MainWindow final : public QMainWindow, public WindowHost {
public:
  MainWindow();
  ~MainWindow() override;

  // Posts `message` to this window as a Qt event. Any thread; never waits.
  void postFromAnyThread(int message, intptr_t mp1) noexcept;

  // Creation, after the initialization file is open: the default colour, placement
  // and font measures, then the saved placement (kept on the screen) and settings,
  // and finally UM_INIT_WINDOW to itself, which titles and shows the frame.
  void loadAndPlace() noexcept;

  [[nodiscard]] WindowLogic &logic() noexcept { return logic_; }
  [[nodiscard]] bool loopEnded() const noexcept { return loopEnded_; }
  // The action of a menu or accelerator command (tests trigger them).
  [[nodiscard]] QAction *commandAction(int id) const;
  [[nodiscard]] QMenu *popupMenu() const noexcept { return popup_; }
  [[nodiscard]] StatusWidget *statusWidget() const noexcept { return status_; }
  // The options notebook while it is open, else null.
  [[nodiscard]] OptionsNotebook *notebook() const noexcept { return notebook_; }

  // WindowHost.
  void post(int message, intptr_t mp1) noexcept override;
  void startRefreshTimer(int ms) noexcept override;
  void stopRefreshTimer() noexcept override;
  void repaint() noexcept override;
  void endLoop() noexcept override;
  void playTone(int hz, int ms) noexcept override;
  void setTitle(const char *title) noexcept override;
  void showFrame(const WindowPlacement &placement, const InitialShow &show) noexcept override;
  FramePosition framePosition() noexcept override;
  void setMenuItemEnabled(int id, bool enabled) noexcept override;
  bool menuBarShown() noexcept override;
  void setMenuBarShown(bool shown) noexcept override;
  void setMinimised(bool minimised) noexcept override;
  void showCloseDelay(const char *text) noexcept override;
  void dismissCloseDelay() noexcept override;
  void showAlert(const char *title, const char *text) noexcept override;
  void showWarning(const char *title, const char *text) noexcept override;
  void showInformation(const char *title, const char *text) noexcept override;
  void openOptions() noexcept override;

protected:
  bool event(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;

private:
  void buildMenus();
  QAction *commandItem(QMenu *menu, int id, const char *text);
  QMessageBox *openBox(int icon, const char *title, const char *text, int button);

  WindowLogic logic_;
  StatusWidget *status_ = nullptr;     // the client area (owned by the window)
  QMenu *actions_ = nullptr;           // the "~Actions" sub-menu, shared by both menus
  QMenu *popup_ = nullptr;             // the pop-up menu
  std::map<int, QAction *> commands_;  // command id -> its action
  QTimer refreshTimer_;                // one shot, 150 ms
  QPointer<QMessageBox> closeNotice_;  // the delayed-close notice while shown
  QPointer<OptionsNotebook> notebook_; // the options notebook while it is open
  TonePlayer tones_;
  bool loopEnded_ = false; // endLoop was asked for
};
