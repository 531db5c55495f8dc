// Shared fixtures of the window-logic tests: a scratch working directory holding the
// server's Kestrum.ini (port 80), fresh settings and state, a front end that records
// every posted message, and a window host that records what the logic asks of it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit_file.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "core/startup.h"
#include "ui/window_logic.h"

namespace uitest {

inline std::mutex postedMutex;
inline std::vector<std::pair<int, intptr_t>> posted;
inline void recordPost(int message, intptr_t mp1) noexcept {
  try {
    std::lock_guard<std::mutex> guard(postedMutex);
    posted.emplace_back(message, mp1);
  } catch (...) {
  }
}
inline std::vector<std::pair<int, intptr_t>> postedMessages() {
  std::lock_guard<std::mutex> guard(postedMutex);
  return posted;
}

inline std::string readFile(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs each test in an empty directory of its own with default records, port 80
// and an open Kestrum.ini; everything is put back afterwards.
class UiFixture : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kestrum-ui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
    settings = ServerSettings{};
    state = ServerState{};
    state.port = 80;
    state.httpMode = 1;
    windowPlacement = WindowPlacement{};
    deriveStartNames(0);
    resetSavedTexts();
    ASSERT_EQ(openProfile(), 0);
    {
      std::lock_guard<std::mutex> guard(postedMutex);
      posted.clear();
    }
    setFrontEnd(recordPost);
  }
  void TearDown() override {
    state.failed = 1; // a close failure in tear-down must not reach the next test
    (void)auditClose();
    setFrontEnd(nullptr);
    closeProfile();
    state = ServerState{};
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  static void setClients(int clients) {
    std::lock_guard<std::mutex> lock(stateLock);
    state.counters.clients = clients;
  }
  // The value of `key` in this server's section of Kestrum.ini, or empty.
  static std::string iniValue(const char *key) {
    char buffer[256] = "";
    int length = iniHandle.query(settings.iniApplication, key, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer) : std::string();
  }

  std::filesystem::path previous_;
  std::string directory_;
};

// A window host that records every request; messages it is asked to post wait in
// `queue` until `pump` hands them back to the logic, as the toolkit's loop would.
class RecordingHost : public WindowHost {
public:
  void post(int message, intptr_t mp1) noexcept override { queue.emplace_back(message, mp1); }
  void startRefreshTimer(int ms) noexcept override {
    timerRunning = true;
    timerMs = ms;
    ++timerStarts;
  }
  void stopRefreshTimer() noexcept override { timerRunning = false; }
  void repaint() noexcept override { ++repaints; }
  void endLoop() noexcept override { ++loopEnds; }
  void playTone(int hz, int) noexcept override { tones.push_back(hz); }
  void setTitle(const char *text) noexcept override { title = text; }
  void showFrame(const WindowPlacement &placement, const InitialShow &how) noexcept override {
    shownAt = placement;
    shown = how;
    ++frameShows;
  }
  FramePosition framePosition() noexcept override { return frame; }
  void setMenuItemEnabled(int id, bool enabled) noexcept override {
    menuChanges.emplace_back(id, enabled);
  }
  bool menuBarShown() noexcept override { return menuBar; }
  void setMenuBarShown(bool visible) noexcept override {
    menuBar = visible;
    ++menuBarChanges;
  }
  void setMinimised(bool minimised) noexcept override { minimiseRequests.push_back(minimised); }
  void showCloseDelay(const char *text) noexcept override {
    closeNotice = text;
    closeNoticeShown = true;
  }
  void dismissCloseDelay() noexcept override { closeNoticeShown = false; }
  void showAlert(const char *caption, const char *text) noexcept override {
    boxes.push_back(std::string("alert|") + caption + "|" + text);
  }
  void showWarning(const char *caption, const char *text) noexcept override {
    boxes.push_back(std::string("warning|") + caption + "|" + text);
  }
  void showInformation(const char *caption, const char *text) noexcept override {
    boxes.push_back(std::string("information|") + caption + "|" + text);
  }
  void openOptions() noexcept override { ++optionsOpened; }

  // Hands the queued messages to `logic` until none is left (at most `limit`).
  int pump(WindowLogic &logic, int limit = 100000) {
    int handled = 0;
    while (!queue.empty() && handled < limit) {
      auto [message, mp1] = queue.front();
      queue.pop_front();
      logic.handleMessage(message, mp1);
      ++handled;
    }
    return handled;
  }

  std::deque<std::pair<int, intptr_t>> queue;
  bool timerRunning = false;
  int timerMs = 0;
  int timerStarts = 0;
  int repaints = 0;
  int loopEnds = 0;
  std::vector<int> tones;
  std::string title;
  WindowPlacement shownAt;
  InitialShow shown;
  int frameShows = 0;
  FramePosition frame{false, false, 10, 20, 600, 200};
  std::vector<std::pair<int, bool>> menuChanges;
  bool menuBar = true;
  int menuBarChanges = 0;
  std::vector<bool> minimiseRequests;
  std::string closeNotice;
  bool closeNoticeShown = false;
  std::vector<std::string> boxes;
  int optionsOpened = 0;
};

} // namespace uitest
