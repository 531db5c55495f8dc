// A fixture for the audit tests: every test runs in a fresh temporary directory with
// the default settings, port 80, a fixed clock (14 March 1995, 08:15:02 GMT), the
// zone EST5 as local time, and a front end that records every posted message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "audit/audit_file.h"
#include "core/front_end.h"
#include "core/server_state.h"

namespace audit_test {

inline constexpr time_t kMarch14 = 795168902; // 1995-03-14 08:15:02 GMT

inline time_t fixedNow = kMarch14;
inline time_t fixedTime(time_t *result) {
  if (result != nullptr)
    *result = fixedNow;
  return fixedNow;
}

inline std::mutex postedMutex;
inline std::vector<std::pair<int, intptr_t>> posted;
inline void recordPost(int message, intptr_t mp1) noexcept {
  std::lock_guard<std::mutex> guard(postedMutex);
  posted.emplace_back(message, mp1);
}
inline std::vector<std::pair<int, intptr_t>> postedMessages() {
  std::lock_guard<std::mutex> guard(postedMutex);
  return posted;
}

inline std::string readFile(const char *name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool fileExists(const char *name) {
  return access(name, F_OK) == 0;
}

class AuditTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrum-audit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    previousDirectory_ = previous;
    ASSERT_EQ(chdir(directory_.c_str()), 0);

    setenv("TZ", "EST5", 1);
    tzset();
    settings = ServerSettings{};
    state.counters = StatisticsCounters{};
    state.port = 80;
    state.gmtSet = 1;
    state.auditSelect = 0;
    state.trace = 0;
    state.diag = 0;
    state.failed = 0;
    state.stopRequested = 0;
    state.exitCode = 0;
    state.archiveRunning = 0;
    fixedNow = kMarch14;
    resetAuditSystemCalls();
    auditSystemCalls().time = fixedTime;
    {
      std::lock_guard<std::mutex> guard(postedMutex);
      posted.clear();
    }
    setFrontEnd(recordPost);
  }

  void TearDown() override {
    resetAuditSystemCalls();
    state.failed = 1; // a close failure in tear-down must not reach the next test
    (void)auditClose();
    state.failed = 0;
    setFrontEnd(nullptr);
    ASSERT_EQ(chdir(previousDirectory_.c_str()), 0);
    std::string command = "rm -rf '" + directory_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string directory_;
  std::string previousDirectory_;
};

} // namespace audit_test
