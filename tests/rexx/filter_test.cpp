// Running filters: arguments, result, command return codes and conditions, SAY
// output, the cache, halting from another thread, variables and per-thread reset.
#include "rexx/filter.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#define INCL_REXXSAA
#include <rexxsaa.h>

#include "rexx/rexx_support.h"

namespace {

using rexxtest::DiagReceiver;
using rexxtest::TempDir;

using rexxtest::FilterTest;
using rexxtest::nextStamp;

TEST_F(FilterTest, ArgumentsReachTheFilterAndItsResultComesBack) {
  ASSERT_EQ(run("return arg() '|' arg(1) '|' arg(2) '|' arg(3)",
                {"127.0.0.1 80 7 10.0.0.2 5555", "GET /a%20b HTTP/1.0", "a b"}),
            0);
  EXPECT_EQ(result_, "3 | 127.0.0.1 80 7 10.0.0.2 5555 | GET /a%20b HTTP/1.0 | a b");

  ASSERT_EQ(run("return copies('x', 1500)"), 0);
  EXPECT_EQ(std::string(result_), std::string(1000, 'x'));

  ASSERT_EQ(run("return"), 0);
  EXPECT_EQ(result_, "");
}

TEST_F(FilterTest, FailuresToRunLeaveTheResultAlone) {
  result_ = "keep";
  int rc = run("say 'x'\nif then\n");
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, -3);
  EXPECT_NE(rc, -4);
  EXPECT_EQ(result_, "keep");

  // A missing file empties the cache at its check; the run then finds no file.
  std::string missing = (dir_.path() / "gone").string();
  checkFilter(missing.c_str());
  EXPECT_EQ(runFilter(missing.c_str(), nullptr, 0, result_), -3);
  EXPECT_EQ(result_, "keep");
}

TEST_F(FilterTest, SayAndTraceLinesGoToTheDiagnosticQueue) {
  DiagReceiver diag;
  ASSERT_EQ(run("say 'hello there'\n"
                "trace r\n"
                "marker = 41 + 1\n"
                "return"),
            0);
  std::vector<std::string> lines = diag.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hello there");
  EXPECT_NE(lines[1].find("marker = 41 + 1"), std::string::npos) << lines[1];

  // A long line is cut to 1000 characters (the channel splits it into lines of its
  // own width; a burst of more lines than this would overflow the channel).
  ASSERT_EQ(run("say copies('y', 1500)"), 0);
  std::string all;
  for (const std::string &line : diag.lines()) {
    all += line;
  }
  EXPECT_EQ(all, std::string(1000, 'y'));
}

TEST_F(FilterTest, TerminalReadsNeverTouchStandardInput) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "SECRET\n", 7), 7);
  int savedInput = dup(0);
  dup2(pipeEnds[0], 0);
  int rc = run("parse pull line; return '['line']'");
  dup2(savedInput, 0);
  close(savedInput);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(result_, "[]");
}

TEST_F(FilterTest, CacheKeepsTheLoadedSourceUntilACheckSeesANewStamp) {
  DiagReceiver diag;
  state.diag = 1;
  time_t stamp = nextStamp();
  rexxtest::writeFilter(path_, "return 'A'", stamp);
  checkFilter(path_.c_str());
  EXPECT_TRUE(diag.waitFor("Filter '" + path_ + "' cached"));
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "A");

  // Same stamp: not reloaded. New stamp without a check: not reloaded either.
  rexxtest::writeFilter(path_, "return 'B'", stamp);
  checkFilter(path_.c_str());
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "A");
  rexxtest::writeFilter(path_, "return 'B'", stamp + 1);
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "A");
  checkFilter(path_.c_str());
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "B");

  // A deleted file runs from the cache until the next check empties it.
  std::filesystem::remove(path_);
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "B");
  checkFilter(path_.c_str());
  EXPECT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), -3);
}

TEST_F(FilterTest, IdleCheckRunsOnlyWhenMarked) {
  rexxtest::writeFilter(path_, "return 'idle'", nextStamp());
  FilterRecord record;
  record.path = path_.data();
  FilterRecord *savedFilter = state.currentFilter;
  state.currentFilter = &record;
  settings.filterCheckPending = 0;
  EXPECT_EQ(checkFilterIfIdle(), 0);
  settings.filterCheckPending = 1;
  EXPECT_EQ(checkFilterIfIdle(), 1);
  EXPECT_EQ(settings.filterCheckPending, 0);
  state.currentFilter = savedFilter;
  std::filesystem::remove(path_);
  ASSERT_EQ(runFilter(path_.c_str(), nullptr, 0, result_), 0);
  EXPECT_EQ(result_, "idle");
}

TEST_F(FilterTest, OneCachedImageServesManyThreadsAtOnce) {
  rexxtest::writeFilter(path_, "'WAIT SECONDS 0'; return rc arg(1) * 2", nextStamp());
  checkFilter(path_.c_str());
  std::filesystem::remove(path_); // every run must come from the cache
  std::vector<std::future<std::string>> runs;
  for (int thread = 0; thread < 4; ++thread) {
    runs.push_back(std::async(std::launch::async, [this, thread] {
      rexxtest::Transaction t = rexxtest::newTransaction(100 + thread);
      setCurrentTransaction(t.get());
      std::string failures;
      for (int i = 0; i < 50; ++i) {
        std::string argument = std::to_string(thread * 1000 + i);
        const char *arguments[] = {argument.c_str()};
        std::string result;
        int rc = runFilter(path_.c_str(), arguments, 1, result);
        std::string expected = "0 " + std::to_string((thread * 1000 + i) * 2);
        if (rc != 0 || expected != result) {
          failures += "[" + std::to_string(rc) + " " + result + "]";
        }
        resetFilterThread();
        setCurrentTransaction(t.get());
      }
      resetFilterThread();
      return failures;
    }));
  }
  for (auto &r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
}

TEST_F(FilterTest, HaltStopsAFilterOnAnotherThread) {
  struct Case {
    const char *name;
    const char *filter;
  };
  const Case cases[] = {
      {"tight loop", "say 'running'; do i = 1 to 100000000; end; return 'not halted'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rexxtest::writeFilter(path_, c.filter, nextStamp());
    checkFilter(path_.c_str());
    EXPECT_EQ(rexxtest::haltFromAnotherThread(path_, 800), -4);
  }
}

TEST_F(FilterTest, HaltAskedForBeforeTheFilterStartsStillStopsIt) {
  // The watchdog's signal came while no filter ran on the thread, so only the
  // transaction's halt request remains; the filter must not run unchecked.
  {
    std::lock_guard<std::mutex> guard(stateLock);
    t_->haltRequested = 1;
  }
  result_ = "keep";
  // Unhalted, the loop runs to its end and returns "not halted".
  EXPECT_EQ(run("do i = 1 to 20000000; end; return 'not halted'"), -4);
  EXPECT_EQ(result_, "keep");
  {
    std::lock_guard<std::mutex> guard(stateLock);
    t_->haltRequested = 0;
  }
  // Nothing is left behind for the thread's next transaction.
  resetFilterThread();
  setCurrentTransaction(t_.get());
  ASSERT_EQ(run("return 'next'"), 0);
  EXPECT_EQ(result_, "next");
}

TEST_F(FilterTest, ResetClearsALateHaltAndTheQueue) {
  ASSERT_EQ(run("queue 'left over'; return queued()"), 0);
  EXPECT_EQ(result_, "1");
  // A halt that reaches the thread after its filter has ended.
  RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
  resetFilterThread();
  EXPECT_EQ(currentTransaction(), nullptr);
  setCurrentTransaction(t_.get());
  ASSERT_EQ(run("return queued()"), 0);
  EXPECT_EQ(result_, "0");
}

// A test environment through which a filter drives fetchVariable and setVariable:
// "GET name" copies the variable's value to GOT; "SET name" sets it to x NUL y.
APIRET APIENTRY variableHandler(PRXSTRING command, PUSHORT flags, PRXSTRING retstr) {
  std::string text(command->strptr, command->strlength);
  std::string name = text.substr(4);
  int rc = 0;
  if (text.rfind("GET ", 0) == 0) {
    char *value = nullptr;
    size_t length = 0;
    rc = fetchVariable(name.c_str(), &value, &length);
    if (rc >= 0) {
      (void)setVariable("GOT", value, length);
      freeRexxBuffer(value);
    }
  } else {
    rc = setVariable(name.c_str(), "x\0y", 3);
  }
  *flags = RXSUBCOM_OK;
  retstr->strlength = static_cast<size_t>(std::snprintf(retstr->strptr, 16, "%d", rc));
  return 0;
}

TEST_F(FilterTest, VariablesOfTheRunningFilter) {
  static const bool registeredHere =
      RexxRegisterSubcomExe("KTEST", variableHandler, nullptr) == RXSUBCOM_OK;
  ASSERT_TRUE(registeredHere);
  ASSERT_EQ(run("i = 2; a.2 = 'two'; got = ''\n"
                "address KTEST\n"
                "'GET A.I'; out = rc got\n"
                "'GET NOPE'; out = out '/' rc\n"
                "'GET A B'; out = out '/' rc\n"
                "'SET OUT.I'; out = out '/' rc c2x(out.2)\n"
                "return out"),
            0);
  EXPECT_EQ(result_, "0 two / 1 / -1 / 0 780079");

  char *value = nullptr;
  size_t length = 0;
  EXPECT_EQ(fetchVariable("A", &value, &length), -2);
  EXPECT_EQ(setVariable("A", "1", 1), -2);
}

} // namespace
