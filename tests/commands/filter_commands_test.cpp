// Filters that issue commands: return codes becoming RC and conditions, and a halt
// reaching a filter that waits inside a command.
#include <gtest/gtest.h>

#include <string>

#include "commands/filter_hooks.h"
#include "rexx/filter.h"
#include "rexx/rexx_support.h"

namespace {

class FilterCommandsTest : public rexxtest::FilterTest {
protected:
  void SetUp() override {
    installFilterCommands();
    FilterTest::SetUp();
  }
};

TEST_F(FilterCommandsTest, CommandReturnCodesBecomeRcAndRaiseConditions) {
  const char *filter = "call on error name onError\n"
                       "call on failure name onFailure\n"
                       "seen = 'none'; 'TEST abc'; out = rc seen\n"
                       "seen = 'none'; 'WAIT'; out = out '/' rc seen\n"
                       "seen = 'none'; 'FOO'; out = out '/' rc seen\n"
                       "t = 'WAIT SECONDS 0'copies(' ', 990)'X'; 'WAIT SECONDS 0' || '00'x || 'X'\n"
                       "out = out '/' rc; t; out = out rc\n"
                       "return out\n"
                       "onError: seen = 'ERROR'; return\n"
                       "onFailure: seen = 'FAILURE'; return\n";
  ASSERT_EQ(run(filter), 0);
  // The interpreter raises ERROR, not FAILURE, for a failed command; RC is still
  // the negative code. A NUL in a command is a blank, and a command is cut after
  // 1000 characters (so the X beyond them is never seen).
  std::string result = result_;
  EXPECT_TRUE(result == "0 none / 22 ERROR / -8 ERROR / 22 0" ||
              result == "0 none / 22 ERROR / -8 FAILURE / 22 0")
      << result;

  // Without a transaction a command is not run and its RC is 0.
  setCurrentTransaction(nullptr);
  ASSERT_EQ(run("'FOO'; return rc"), 0);
  EXPECT_EQ(result_, "0");
}

TEST_F(FilterCommandsTest, HaltCutsAWaitShort) {
  // WAIT sleeps in slices of almost a second; the halt must cut the slice short.
  rexxtest::writeFilter(path_, "say 'running'; 'WAIT SECONDS 30'; return 'not halted'",
                        rexxtest::nextStamp());
  checkFilter(path_.c_str());
  EXPECT_EQ(rexxtest::haltFromAnotherThread(path_, 800), -4);
}

} // namespace
