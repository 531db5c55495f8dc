#include "ui/qt/window_front_end.h"

#include <dlfcn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "ui/front_end_choice.h"
#include "ui/qt/main_window.h"

namespace {

// Messages posted before the window exists, in order; then the window.
std::mutex pendingMutex;
std::vector<std::pair<int, intptr_t>> pending; // guarded by pendingMutex
std::atomic<MainWindow *> receiver{nullptr};

int signalDescriptor = -1;           // signalfd of SIGINT, SIGTERM, SIGHUP, SIGUSR1
QApplication *application = nullptr; // lives until the process exits
MainWindow *window = nullptr;        // likewise

void windowHandler(int message, intptr_t mp1) noexcept {
  MainWindow *target = receiver.load(std::memory_order_acquire);
  if (target == nullptr) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    target = receiver.load(std::memory_order_acquire);
    if (target == nullptr) {
      try {
        pending.emplace_back(message, mp1);
      } catch (...) {
        // No memory: the message is lost.
      }
      return;
    }
  }
  target->postFromAnyThread(message, mp1);
}

// Makes `target` the receiver and posts to it what waited, in order.
void attachReceiver(MainWindow *target) noexcept {
  std::lock_guard<std::mutex> lock(pendingMutex);
  for (const auto &[message, mp1] : pending)
    target->postFromAnyThread(message, mp1);
  pending.clear();
  receiver.store(target, std::memory_order_release);
}

// The connection that found the X server, kept open until Qt has its own: an X server
// that has no other client resets when its last one leaves, and would refuse Qt for a
// moment.
void *probeConnection = nullptr;
void (*probeDisconnect)(void *) = nullptr;

void closeDisplayProbe() noexcept {
  if (probeConnection != nullptr)
    probeDisconnect(probeConnection);
  probeConnection = nullptr;
}

// True when an X server answers at DISPLAY (asked through libxcb, which Qt's own X
// platform loads anyway), so that Qt will not abort for want of one.
bool x11Reachable() noexcept {
  const char *display = getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0')
    return false;
  void *library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    return false;
  using Connect = void *(*)(const char *, int *);
  using HasError = int (*)(void *);
  using Disconnect = void (*)(void *);
  auto connect = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
  if (connect == nullptr || hasError == nullptr || disconnect == nullptr)
    return false;
  void *connection = connect(nullptr, nullptr);
  if (connection == nullptr)
    return false;
  probeConnection = connection;
  probeDisconnect = disconnect;
  if (hasError(connection) == 0)
    return true;
  closeDisplayProbe();
  return false;
}

// True when the Wayland compositor's socket exists and Qt has a Wayland platform.
bool waylandUsable() {
  const char *name = getenv("WAYLAND_DISPLAY");
  if (name == nullptr || name[0] == '\0')
    return false;
  std::string path = name;
  if (path[0] != '/') {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr)
      return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
    return false;
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                       QStringLiteral("/platforms"));
  return !platforms.entryList(QStringList{QStringLiteral("*wayland*")}, QDir::Files).isEmpty();
}

void readSignals() noexcept {
  signalfd_siginfo info{};
  while (read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1)
      window->logic().archiveSignal();
    else
      window->logic().closeSignal();
  }
}

} // namespace

bool windowFrontEndWanted(int argc, const char *const *argv) noexcept {
  if (consoleWordGiven(argc, argv) || !displayNamed())
    return false;
  const char *platform = getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && platform[0] != '\0')
    return true; // the operator chose Qt's platform
  if (x11Reachable()) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
  }
  try {
    if (waylandUsable()) {
      setenv("QT_QPA_PLATFORM", "wayland", 1);
      return true;
    }
  } catch (...) {
  }
  fprintf(stderr, "Kestrum: no display can be reached; running in console mode.\n");
  return false;
}

void installWindowFrontEnd() noexcept {
  const sigset_t set = operatorSignals();
  signalDescriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  setFrontEnd(windowHandler);
}

int createControlWindow(int &argc, char **argv, bool useSettingsFile) noexcept {
  try {
    // A test that already has its application creates only the window.
    if (QCoreApplication::instance() == nullptr)
      application = new QApplication(argc, argv);
    closeDisplayProbe();
    if (state.diag != 0)
      QApplication::beep(); // the desktop's alarm marks a diagnostic run's start
    QApplication::setApplicationName(QString::fromLatin1(kProgramName));
    QApplication::setQuitOnLastWindowClosed(false);
    window = new MainWindow();
  } catch (...) {
    return -1;
  }
  attachReceiver(window);

  if (useSettingsFile && openProfile() != 0) {
    char title[64];
    char text[200];
    snprintf(title, sizeof title, "Cannot start %s...", kProgramName);
    snprintf(text, sizeof text,
             "Unable to open the %s initialization file '%s'.  Perhaps the current (working) "
             "directory is not on a writable disk?",
             kProgramName, settings.iniFileName);
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(title), QString::fromUtf8(text),
                    QMessageBox::Cancel);
    box.exec();
    return -1;
  }
  window->loadAndPlace();
  if (signalDescriptor >= 0) {
    auto *notifier = new QSocketNotifier(signalDescriptor, QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [] { readSignals(); });
  }
  return 0;
}

int runWindowFrontEnd() noexcept {
  if (!window->loopEnded())
    QApplication::exec();
  if (state.diag != 0)
    QApplication::beep(); // and its end
  // Take the window off the screen now; the server's own tear-down follows.
  window->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  window->logic().closeSequence().auditClosingLines();
  if (state.failed != 0)
    return 8;
  return state.exitCode;
}
