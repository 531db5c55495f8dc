// The command dispatcher and its own commands TEST, NODATA, WAIT and AUDIT.
#include <sys/socket.h>

#include <future>
#include <thread>

#include "commands/commands.h"
#include "net/net_io.h"
#include "rexx/rexx_support.h"

namespace {

using rexxtest::DiagReceiver;

class DispatcherTest : public rexxtest::AuditedTest {
protected:
  void SetUp() override {
    AuditedTest::SetUp();
    t_ = rexxtest::newTransaction(7);
  }

  // The text of the newest E line of transaction 7, or "" when there is none.
  std::string lastError() {
    std::string found;
    for (const std::string &line : auditLines()) {
      if (line.rfind("E 7 ", 0) == 0) {
        found = line.substr(4);
      }
    }
    return found;
  }

  rexxtest::Transaction t_;
};

// Each case sets the completed flag itself, because one transaction is shared by every row and the
// rows mix both states. A null message marks a code that comes from another module, whose E text
// is not checked here. An empty message means no new E line may appear.
TEST_F(DispatcherTest, CommandWordsCodesAndMessages) {
  struct Case {
    const char *text;
    bool completed;
    int rc;
    const char *message; // the E line's text, or "" when none is written
  };
  // Command words match in any case ("test", "query", "Wait Seconds"). A NODATA option is echoed
  // upper-cased ('MAYBE'), while junk keeps its case ('extra'). Once the response is complete, any
  // text, even an empty one, gives 11 and is quoted exactly as typed. Blank text before completion
  // gives 0 and writes nothing.
  const Case cases[] = {
      {"   ", false, 0, ""},
      {"", true, 11, "Command attempted after response complete: "},
      {"   ", true, 11, "Command attempted after response complete:    "},
      {"TEST x", true, 11, "Command attempted after response complete: TEST x"},
      {"FOO bar", false, -8, "Unknown command: 'FOO bar'"},
      {"FILES x", false, -8, "Unknown command: 'FILES x'"},
      {"test abc def", false, 0, ""},
      {"query", false, 21, nullptr},
      {"Extract", false, 21, nullptr},
      {"wait", false, 22, "Nothing to WAIT for"},
      {"WAIT MINUTES 1", false, 22, "Unknown WAIT keyword 'MINUTES'"},
      {"WAIT SECONDS 1.2345", false, 23, "Bad WAIT SECONDS time: '1.2345'"},
      {"WAIT SECONDS 1000000", false, 23, "Bad WAIT SECONDS time: '1000000'"},
      {"WAIT SECONDS -1", false, 23, "Bad WAIT SECONDS time: '-1'"},
      {"WAIT SECONDS", false, 23, "Bad WAIT SECONDS time: ''"},
      {"WAIT SECONDS 0", false, 0, ""},
      {"Wait Seconds 0.001", false, 0, ""},
      {"NODATA maybe", false, 22, "Bad NODATA option: 'MAYBE'"},
      {"NODATA noresponse extra", false, 24, "Junk 'extra' on end of NODATA NORESPONSE"},
      {"NODATA  x y", false, 22, "Bad NODATA option: 'X'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    t_->completed = c.completed ? 1 : 0;
    // The newest E line is taken before the call so that "no message" can be checked as that line
    // being unchanged afterwards.
    std::string before = lastError();
    EXPECT_EQ(dispatchCommand(t_.get(), c.text), c.rc);
    if (c.message == nullptr) {
      continue; // another module's message
    }
    std::string after = lastError();
    if (c.message[0] == '\0') {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after, c.message);
    }
  }
}

// The receiver is made before the dispatch. Only the first operand word, 'abc', is expected in the
// queued text.
TEST_F(DispatcherTest, TestWritesItsWordToTheDiagnosticQueue) {
  DiagReceiver diag;
  EXPECT_EQ(dispatchCommand(t_.get(), "TEST abc def"), 0);
  EXPECT_TRUE(diag.waitFor("TEST done 'abc'"));
}

// The user text is kept verbatim, double blank included. After auditClose, AUDIT still returns 0
// but leaves no line.
TEST_F(DispatcherTest, AuditWritesAUserLineWhileTheFileIsOpen) {
  EXPECT_EQ(dispatchCommand(t_.get(), "AUDIT hello  world"), 0);
  EXPECT_TRUE(hasAuditLine("U 7 hello  world"));
  (void)auditClose();
  EXPECT_EQ(dispatchCommand(t_.get(), "AUDIT after close"), 0);
  EXPECT_FALSE(hasAuditLine("U 7 after close"));
}

TEST_F(DispatcherTest, NodataCompletesWithOrWithoutAHeader) {
  struct Case {
    const char *text;
    bool fullRequest;
    bool headerExpected;
  };
  const Case cases[] = {
      {"NODATA", true, true},
      {"nodata NORESPONSE", true, false},
      {"NODATA", false, false},
  };
  // SERVERPROTOCOL in the extract tests shows 1 here as HTTP and 0 as GOPHER.
  state.httpMode = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets its own transaction 8, so a completed flag cannot carry over from the row
    // before.
    rexxtest::Transaction t = rexxtest::newTransaction(8);
    int ends[2];
    // ends[0] becomes the transaction's socket and ends[1] is read by the test. headerRead and the
    // protocol are set so that the header, when written, starts with "HTTP/1.0 ".
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    t->socket = ends[0];
    t->fullRequest = c.fullRequest ? 1 : 0;
    t->headerRead = 1;
    std::strcpy(t->protocol, "HTTP/1.0");
    ASSERT_EQ(netOpen(t.get()), 0);
    EXPECT_EQ(dispatchCommand(t.get(), c.text), 0);
    EXPECT_EQ(t->completed, 1);
    netClose(t.get());

    // Reading starts only after netClose. The loop ends when read returns 0 or an error, or when
    // poll sees nothing for 2000 ms.
    std::string received;
    char buffer[4096];
    pollfd p = {ends[1], POLLIN, 0};
    while (poll(&p, 1, 2000) == 1) {
      ssize_t n = read(ends[1], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<size_t>(n));
    }
    close(ends[1]);
    // A full request gets a bare header: Content-Length 0, no Content-Type, ending in a blank
    // line. NORESPONSE, or a request that is not full, gets no bytes at all, yet both cases still
    // mark the transaction completed.
    if (c.headerExpected) {
      EXPECT_EQ(received.rfind("HTTP/1.0 ", 0), 0u) << received;
      EXPECT_NE(received.find("\r\nContent-Length: 0\r\n"), std::string::npos) << received;
      EXPECT_EQ(received.find("Content-Type"), std::string::npos) << received;
      EXPECT_EQ(received.substr(received.size() - 4), "\r\n\r\n");
    } else {
      EXPECT_EQ(received, "");
    }
  }
}

// While a send is active, NODATA returns 0 but leaves completed at 0.
TEST_F(DispatcherTest, NodataDuringSendChangesNothing) {
  t_->sendActive = 1;
  EXPECT_EQ(dispatchCommand(t_.get(), "NODATA"), 0);
  EXPECT_EQ(t_->completed, 0);
}

// Runs `command` on its own thread as a Response thread would; `haltAfterMs` >= 0
// asks for a halt (as the watchdog does) that long after the start. Returns the
// command's code, or 1000 when it had not returned within `waitMs`.
int waitOnAnotherThread(const char *command, int haltAfterMs, int waitMs) {
  rexxtest::Transaction t = rexxtest::newTransaction(9);
  std::promise<void> started;
  // The task records its own thread as the Response thread before signalling started. The caller
  // waits for that signal, so haltFilter sees the thread id already set.
  std::packaged_task<int()> task([&] {
    t->responseThread = pthread_self();
    started.set_value();
    return dispatchCommand(t.get(), command);
  });
  std::future<int> done = task.get_future();
  std::thread runner(std::move(task));
  started.get_future().wait();
  if (haltAfterMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(haltAfterMs));
    {
      // haltRequested is set under stateLock before haltFilter is called, which is expected to
      // return 0.
      std::lock_guard<std::mutex> guard(stateLock);
      t->haltRequested = 1;
    }
    EXPECT_EQ(haltFilter(t.get()), 0);
  }
  // 1000 lies outside the command codes these tests expect, so it can only mean a timeout.
  if (done.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) {
    runner.detach();
    (void)t.release(); // the detached thread still uses it
    return 1000;
  }
  runner.join();
  return done.get();
}

// The second case would still be sleeping at the 10000 ms limit if SECONDS 30 were kept, so a
// result of 0 shows that 0.1 replaced it.
TEST_F(DispatcherTest, WaitEndsEarlyWhenAHaltIsRequested) {
  // A halt must cut the current sleep short, well inside one slice of 997 ms.
  EXPECT_EQ(waitOnAnotherThread("WAIT SECONDS 30", 50, 800), 0);
  // A later SECONDS replaces an earlier one.
  EXPECT_EQ(waitOnAnotherThread("WAIT SECONDS 30 SECONDS 0.1", -1, 10000), 0);
}

} // namespace
