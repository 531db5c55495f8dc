// A prepared server for the tests of EXTRACT, SET and CONTROL: default settings and a
// fresh state, a zeroed transaction (number 7, 127.0.0.1) without a connection, a
// temporary working directory, and the audit file open there so that each refusal's
// E line can be read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/audit_file.h"
#include "commands/filter_hooks.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "core/startup.h"
#include "net/transdata.h"
#include "rexx/filter.h"

class ControlFixture : public ::testing::Test {
protected:
  void SetUp() override {
    installFilterCommands();
    savedSettings_ = settings;
    savedState_ = state;
    settings = ServerSettings{};
    state = ServerState{};
    state.port = 7070;
    std::snprintf(settings.serverPort, sizeof settings.serverPort, "7070");
    state.httpMode = 1;

    char pattern[] = "/tmp/kestrum-control-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ASSERT_EQ(auditOpen(), 0);

    t_ = static_cast<TRANSDATA *>(std::calloc(1, sizeof(TRANSDATA)));
    t_->transaction = 7;
    t_->serverAddr = 0x7f000001;
    t_->socket = -1;
    t_->netBuffer = 1;
    std::strcpy(t_->serverAddrText, "127.0.0.1");
    std::strcpy(t_->clientAddrText, "127.0.0.2");
    std::strcpy(t_->clientPort, "5555");
    std::strcpy(t_->method, "GET");
    std::strcpy(t_->protocol, "HTTP/1.0");
    posted().clear();
    setFrontEnd(&recordMessage);
  }

  void TearDown() override {
    setFrontEnd(nullptr);
    (void)auditClose();
    std::free(t_);
    freeFilterRecords(state.currentFilter);
    std::filesystem::current_path(oldDir_);
    std::filesystem::remove_all(dir_);
    settings = savedSettings_;
    state = savedState_;
  }

  // The text of the newest E line of transaction 7, or "" when there is none.
  std::string lastError() {
    (void)auditFlush();
    std::ifstream audit("keaudit.7070", std::ios::binary);
    std::string line;
    std::string found;
    while (std::getline(audit, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const std::size_t at = line.find(" E 7 ");
      if (at == 6)
        found = line.substr(at + 5);
    }
    return found;
  }

  // Runs a command handler on a private, writable copy of `operands`.
  template <typename Handler> int run(Handler handler, const char *operands) {
    char copy[1001];
    std::snprintf(copy, sizeof copy, "%s", operands);
    return handler(t_, copy);
  }

  // Runs `source` as a filter for the prepared transaction and returns its result.
  std::string runFilterText(const char *name, const char *source) {
    std::ofstream(dir_ / name) << source;
    setCurrentTransaction(t_);
    const char *arguments[] = {"127.0.0.2 127.0.0.1 5555 7070 7", "GET / HTTP/1.0", "/"};
    std::string result;
    const int rc = runFilter((dir_ / name).c_str(), arguments, 3, result);
    setCurrentTransaction(nullptr);
    EXPECT_GE(rc, 0) << "filter " << name;
    return result;
  }

  struct Posted {
    int message;
    intptr_t mp1;
  };
  static std::vector<Posted> &posted() {
    static std::vector<Posted> messages;
    return messages;
  }

  TRANSDATA *t_ = nullptr;
  std::filesystem::path dir_;

private:
  static void recordMessage(int message, intptr_t mp1) noexcept {
    posted().push_back({message, mp1});
  }

  ServerSettings savedSettings_;
  ServerState savedState_;
  std::filesystem::path oldDir_;
};
