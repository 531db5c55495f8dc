// Shared fixtures of the core tests: a scratch working directory, a fresh settings
// and state record, and the reporting hooks captured as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_hooks.h"
#include "core/server_state.h"
#include "core/startup.h"

namespace coretest {

inline std::vector<std::string> diagLines;
inline std::vector<std::string> failures;

inline void captureDiag(const char *text) noexcept {
  try {
    diagLines.emplace_back(text);
  } catch (...) {
  }
}
inline void captureFailure(const char *text) noexcept {
  try {
    failures.emplace_back(text);
  } catch (...) {
  }
}

// Runs each test in an empty directory of its own, with default records and the
// hooks capturing; everything is put back afterwards.
class CoreFixture : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kestrum-core-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
    settings = ServerSettings{};
    state = ServerState{};
    diagLines.clear();
    failures.clear();
    CoreHooks hooks;
    hooks.diagLine = captureDiag;
    hooks.failure = captureFailure;
    installCoreHooks(hooks);
  }
  void TearDown() override {
    installCoreHooks(CoreHooks{});
    state.currentFilter.reset();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(directory_, ignored);
  }

  static void writeFile(const std::string &name, const std::string &content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string readFile(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path previous_;
  std::string directory_;
};

} // namespace coretest
