// Shared pieces of the filter, external function and dispatcher tests: a receiver for
// the diagnostic channel, a zeroed transaction, a temporary directory with the audit
// file open, and filters written to files with chosen modification times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/server_state.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace rexxtest {

// Prepares the process once, as main does.
inline void prepareProcess() {
  static const int rc = prepareRexxProcess();
  ASSERT_EQ(rc, 0);
}

struct FreeDeleter {
  void operator()(TRANSDATA *t) const { std::free(t); }
};
using Transaction = std::unique_ptr<TRANSDATA, FreeDeleter>;

// A zeroed transaction, as the Run thread allocates it, numbered `number`.
inline Transaction newTransaction(int number = 7) {
  Transaction t(static_cast<TRANSDATA *>(std::calloc(1, sizeof(TRANSDATA))));
  t->transaction = number;
  t->socket = -1;
  t->responseThread = pthread_self();
  return t;
}

// A temporary directory, removed at the end.
class TempDir {
public:
  TempDir() {
    char pattern[] = "/tmp/kestrum-rexx-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Writes `text` to `path` and gives the file the modification time `stamp` seconds,
// so that the filter cache sees exactly the stamps a test chooses.
inline void writeFilter(const std::filesystem::path &path, const std::string &text, time_t stamp) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Stands in for the diagnostic viewer: binds the datagram socket the server sends
// to and collects the text of each line on a thread of its own (a datagram socket
// holds only a few unread lines).
class DiagReceiver {
public:
  DiagReceiver() {
    path_ = dir_.path() / "diag";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    setenv("KESTRUM_DIAG_SOCKET", path_.c_str(), 1);
    reader_ = std::thread([this] { receive(); });
  }
  ~DiagReceiver() {
    unsetenv("KESTRUM_DIAG_SOCKET");
    stop_ = true;
    reader_.join();
    close(fd_);
  }

  // The lines received so far, after a pause of `waitMs` for stragglers; each line
  // is handed out once.
  std::vector<std::string> lines(int waitMs = 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> result;
    result.swap(received_);
    return result;
  }

  // Waits up to `waitMs` for a line containing `text`; true when one came.
  bool waitFor(const std::string &text, int waitMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string &line : lines(20)) {
        if (line.find(text) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

private:
  void receive() {
    pollfd p = {fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) != 1) {
        continue;
      }
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer - 1, 0);
      if (n > static_cast<ssize_t>(sizeof(DiagDatagramHead))) {
        buffer[n] = '\0';
        std::lock_guard<std::mutex> guard(mutex_);
        received_.emplace_back(buffer + sizeof(DiagDatagramHead));
      }
    }
  }

  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread reader_;
};

// Runs in a temporary working directory with the audit file of port 7071 open, and
// restores settings and state afterwards.
class AuditedTest : public ::testing::Test {
protected:
  void SetUp() override {
    prepareProcess();
    savedSettings_ = settings;
    savedState_ = state;
    state.port = 7071;
    std::snprintf(settings.serverPort, sizeof settings.serverPort, "7071");
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_EQ(auditOpen(), 0);
  }
  void TearDown() override {
    (void)auditClose();
    std::filesystem::current_path(oldDir_);
    settings = savedSettings_;
    state = savedState_;
  }

  // The audit lines written so far, without time stamps and line ends.
  std::vector<std::string> auditLines() {
    (void)auditFlush();
    std::ifstream audit(dir_.path() / "keaudit.7071", std::ios::binary);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(audit, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.size() > 7 && line[6] == ' ') {
        result.push_back(line.substr(7));
      }
    }
    return result;
  }

  bool hasAuditLine(const std::string &text) {
    for (const std::string &line : auditLines()) {
      if (line == text) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_;

private:
  ServerSettings savedSettings_;
  ServerState savedState_;
  std::filesystem::path oldDir_;
};

// Each filter file gets its own modification time so that the cache reloads it.
inline time_t nextStamp() {
  static std::atomic<time_t> stamp{1000000};
  return stamp += 10;
}

class FilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    rexxtest::prepareProcess();
    savedState_ = state;
    t_ = rexxtest::newTransaction();
    setCurrentTransaction(t_.get());
    path_ = (dir_.path() / "KeFilter.80").string();
  }
  void TearDown() override {
    resetFilterThread();
    releaseFilter();
    state = savedState_;
  }

  // Loads `text` into the cache and runs it; the result string lands in result_.
  int run(const std::string &text, std::vector<const char *> arguments = {}) {
    rexxtest::writeFilter(path_, text, nextStamp());
    checkFilter(path_.c_str());
    return runFilter(path_.c_str(), arguments.data(), static_cast<int>(arguments.size()), result_);
  }

  TempDir dir_;
  std::string path_;
  rexxtest::Transaction t_;
  std::string result_ = "untouched";
  ServerState savedState_;
};

// Starts `filter` on its own thread, waits until it has said "running", asks for a
// halt as the watchdog does, and returns the filter's code (or 1 when it did not end
// within `waitMs`).
inline int haltFromAnotherThread(const std::string &path, int waitMs) {
  DiagReceiver diag;
  rexxtest::Transaction t = rexxtest::newTransaction(9);
  std::promise<pthread_t> started;
  std::packaged_task<int()> task([&] {
    setCurrentTransaction(t.get());
    t->responseThread = pthread_self();
    started.set_value(pthread_self());
    std::string result;
    int rc = runFilter(path.c_str(), nullptr, 0, result);
    resetFilterThread();
    return rc;
  });
  std::future<int> done = task.get_future();
  std::thread runner(std::move(task));
  started.get_future().wait();
  if (!diag.waitFor("running")) {
    runner.detach();
    return 2;
  }
  {
    std::lock_guard<std::mutex> guard(stateLock);
    t->haltRequested = 1;
  }
  EXPECT_EQ(haltFilter(t.get()), 0);
  if (done.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) {
    runner.detach(); // the process ends it; the transaction must outlive it
    (void)t.release();
    return 1;
  }
  runner.join();
  return done.get();
}

} // namespace rexxtest
