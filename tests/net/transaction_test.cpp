/*
 * Tests of the transaction layer against a client connection simulated by the Connection fixture,
 * whose client side feeds request bytes in and collects what the server sends. They cover reading
 * request header lines (joining continuations, cutting long lines, enforcing the header limit),
 * finding fields by name and position, completing a response, and ending a transaction with its
 * audit lines, counters and front-end message. Several tests change fields of the global
 * `settings` and `state`. Audit text is matched with hasTimedLine, which skips each line's
 * seven-character stamp and lets '#' match any run of digits and dots.
 */
#include "net/transaction.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/write_gate.h"
#include "core/front_end.h"
#include "core/server_state.h"
#include "net/watchdog.h"
#include "net_fixture.h"

namespace {

// True when some line of `lines` is `pattern`, where each '#' in the pattern stands
// for a time in seconds (one or more digits and dots).
bool hasTimedLine(const std::string &lines, const std::string &pattern) {
  // The loop walks CRLF-separated lines, and a last piece without CRLF counts as a line. Moving
  // start two bytes past each end carries it beyond the text, which ends the loop.
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos)
      end = lines.size();
    std::string line = lines.substr(start, end - start);
    start = end + 2;
    // A line of seven characters or fewer leaves nothing to compare, so it can match only an empty
    // pattern.
    size_t at = 7; // after the time stamp and its blank
    size_t p = 0;
    // Each literal character must match exactly once. A '#' greedily takes one or more digits or
    // dots, so "#s]" matches "0.031s]" but not "s]".
    while (p < pattern.size() && at <= line.size()) {
      if (pattern[p] != '#') {
        if (at >= line.size() || line[at] != pattern[p])
          break;
        ++at;
        ++p;
        continue;
      }
      size_t digits = at;
      while (at < line.size() && (isdigit(static_cast<unsigned char>(line[at])) || line[at] == '.'))
        ++at;
      if (at == digits)
        break;
      ++p;
    }
    // Both the pattern and the line must be used up, so a pattern that matches only a prefix of
    // the line is not a match.
    if (p == pattern.size() && at == line.size())
      return true;
  }
  return false;
}

// Checking size() against strlen() makes sure no stored line carries an embedded NUL that would
// hide its tail from C-string readers.
std::vector<std::string> headerLines(const TRANSDATA *t) {
  std::vector<std::string> lines;
  for (const std::string &line : t->headerLines) {
    EXPECT_EQ(line.size(), strlen(line.c_str()));
    lines.push_back(line);
  }
  return lines;
}

// A line that starts with a blank or tab is joined to the previous line with one space. The first
// line " lead" has nothing before it, so it stays a line of its own. A bare LF ends a line just as
// CRLF does.
TEST(ReadHeader, ContinuationLinesJoinThePreviousLine) {
  Connection connection;
  TRANSDATA *t = connection.t;
  t->fullRequest = 1;
  t->requestBytes = 16;
  connection.clientSends(" lead\r\nX-A: 1\r\n 2\r\nAccept: a\nAccept: b\r\n\tc\r\n\r\nBODY");
  ASSERT_EQ(readHeader(t, 0), 0);
  EXPECT_EQ(headerLines(t),
            (std::vector<std::string>{" lead", "X-A: 1 2", "Accept: a", "Accept: b c"}));
  // Each line adds its length plus 2 for its end, even when the end was a bare LF. From a start of
  // 16: " lead" 7, "X-A: 1" 8, " 2" 4, "Accept: a" 11, "Accept: b" 11, "\tc" 4.
  EXPECT_EQ(t->requestBytes, 16u + 7 + 8 + 4 + 11 + 11 + 4); // the empty line is not counted
  EXPECT_EQ(readHeader(t, 0), 0);                            // read once only
  char body[5];
  ASSERT_EQ(netReadExact(t, body, 4), 4);
  EXPECT_EQ(std::string(body, 4), "BODY");
}

// With discard set, readHeader still consumes every header line, but keeps none of them. The data
// after the blank line stays readable.
TEST(ReadHeader, DiscardConsumesWithoutKeeping) {
  Connection connection;
  connection.t->fullRequest = 1;
  connection.clientSends("A: 1\r\nB: 2\r\n\r\nrest\n");
  ASSERT_EQ(readHeader(connection.t, 1), 0);
  EXPECT_TRUE(connection.t->headerLines.empty());
  char line[11];
  ASSERT_EQ(netReadLine(connection.t, line, 10), 4);
  EXPECT_STREQ(line, "rest");
}

// Without fullRequest, readHeader marks the header as read and leaves the client's bytes in place.
TEST(ReadHeader, SimpleRequestHasNoHeader) {
  Connection connection;
  connection.clientSends("A: 1\r\n\r\n");
  ASSERT_EQ(readHeader(connection.t, 0), 0);
  EXPECT_EQ(connection.t->headerRead, 1);
  EXPECT_TRUE(connection.t->headerLines.empty());
  EXPECT_EQ(netWaitInput(connection.t, 0), 0); // nothing was consumed
}

// The count starts at 12, so after 20 lines of 500 bytes it is already 10012, past the 10000
// limit. readHeader then returns -3, asks for a halt, and records the limit in thousands of bytes
// (10).
TEST(ReadHeader, HeaderLimitHaltsTheTransaction) {
  Connection connection;
  TRANSDATA *t = connection.t;
  t->fullRequest = 1;
  t->requestBytes = 12;
  settings.limitHeader = 10000;
  std::string line = "X-Pad: " + std::string(491, 'p') + "\r\n"; // 500 bytes with its end
  std::string header;
  for (int i = 0; i < 21; ++i)
    header += line;
  connection.clientSends(header + "\r\n");
  EXPECT_EQ(readHeader(t, 0), -3);
  EXPECT_EQ(t->haltRequested, 1);
  EXPECT_EQ(t->limitKind, -3);
  EXPECT_EQ(t->limitValue, 10);
  EXPECT_GT(t->requestBytes, 10000u);
}

// A line longer than 500 characters keeps its first 500; the rest up to its line end
// is discarded (never read as a line of its own) but still counts toward the limit.
TEST(ReadHeader, LongLinesAreCutNotSplit) {
  struct Case {
    const char *name;
    std::string header;
    std::vector<std::string> lines;
  };
  // 8 + 492 = 500 characters, exactly the kept length. In the first case "Authorization: Basic x"
  // follows on the same line, so it falls in the discarded tail and must never become a field.
  const std::string smuggled = "X-Long: " + std::string(492, 'a');
  const Case cases[] = {
      {"smuggled field",
       smuggled + "Authorization: Basic x\r\nHost: h\r\n\r\n",
       {smuggled, "Host: h"}},
      {"exactly 500", smuggled + "\r\nHost: h\r\n\r\n", {smuggled, "Host: h"}},
      {"exactly 500, bare LF", smuggled + "\nHost: h\n\n", {smuggled, "Host: h"}},
      {"three times the limit",
       smuggled + std::string(1100, 'b') + "\r\nHost: h\r\n\r\n",
       {smuggled, "Host: h"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    TRANSDATA *t = connection.t;
    t->fullRequest = 1;
    connection.clientSends(c.header);
    ASSERT_EQ(readHeader(t, 0), 0);
    EXPECT_EQ(headerLines(t), c.lines);
    EXPECT_EQ(findHeaderField(t, "Authorization", 0), nullptr);
    size_t lineEnds = 0;
    for (char ch : c.header)
      lineEnds += ch == '\n' ? 1 : 0;
    // Every byte but the final empty line counts, each line end as 2.
    size_t visible =
        c.header.size() - lineEnds - (c.header.find('\r') != std::string::npos ? lineEnds : 0);
    // In the "exactly 500" case the header is 513 bytes with 3 LFs and CRLF ends, so visible is
    // 513 - 3 - 3 = 507. Adding 2 for each of the two counted ends gives 511.
    EXPECT_EQ(t->requestBytes, visible + 2 * (lineEnds - 1));
  }
}

// Only 500 characters of the 3003-character line are kept, yet the whole line passes a 2000-byte
// limit. The limit is put back to 10000 afterwards for later tests.
TEST(ReadHeader, OverlongLineCountsTowardTheLimit) {
  Connection connection;
  TRANSDATA *t = connection.t;
  t->fullRequest = 1;
  settings.limitHeader = 2000;
  connection.clientSends("X: " + std::string(3000, 'z') + "\r\n\r\n");
  EXPECT_EQ(readHeader(t, 0), -3);
  EXPECT_EQ(t->limitKind, -3);
  settings.limitHeader = 10000;
}

// Names match without regard to case and may end in ':'. n = 0 picks the last occurrence, and n >=
// 1 counts from the first. A prefix ("Acc") or a longer name ("Acceptx") does not match, and an
// empty name or ":" finds nothing. Blanks after the colon are dropped from the value.
TEST(FindHeaderField, SelectsByNameAndPosition) {
  Connection connection;
  TRANSDATA *t = connection.t;
  t->fullRequest = 1;
  connection.clientSends("Accept: a\r\nX: 1\r\naccept:   b\r\nAccept-Language: en\r\n"
                         "Acceptx: no\r\nEmpty:\r\n\r\n");
  EXPECT_EQ(findHeaderField(t, "Accept", 0), nullptr); // header not read yet
  ASSERT_EQ(readHeader(t, 0), 0);
  struct Case {
    const char *name;
    int n;
    const char *value; // null: no such field
  };
  for (const Case &c : {Case{"Accept", 0, "b"}, Case{"Accept", 1, "a"}, Case{"accept:", 2, "b"},
                        Case{"ACCEPT", 3, nullptr}, Case{"Accept-Language", 0, "en"},
                        Case{"X", 1, "1"}, Case{"Empty", 0, ""}, Case{"", 0, nullptr},
                        Case{":", 0, nullptr}, Case{"Acc", 0, nullptr}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
    const char *value = findHeaderField(t, c.name, c.n);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      EXPECT_STREQ(value, c.value);
    }
  }
}

// Only the gopher text case gets the ".\r\n" terminator line. Binary, no-body and HTTP responses
// go out as written. Every case marks the transaction completed and drops its connection.
TEST(CompleteResponse, GopherTextEndsWithTheTerminatorLine) {
  AuditCapture audit;
  struct Case {
    const char *name;
    Flag httpMode, textMode, noBody;
    const char *sent;
  };
  for (const Case &c :
       {Case{"gopher text", 0, 1, 0, "data.\r\n"}, Case{"gopher binary", 0, 0, 0, "data"},
        Case{"gopher no body", 0, 1, 1, "data"}, Case{"http", 1, 1, 0, "data"}}) {
    SCOPED_TRACE(c.name);
    state.httpMode = c.httpMode;
    Connection connection;
    connection.t->textMode = c.textMode;
    connection.t->noBody = c.noBody;
    ASSERT_EQ(netWrite(connection.t, "data", 4), 0);
    EXPECT_EQ(completeResponse(connection.t, "file", "a.txt", " (cached)"), 0);
    EXPECT_EQ(connection.t->completed, 1);
    EXPECT_EQ(connection.t->net, nullptr);
    EXPECT_EQ(connection.clientReceives(), c.sent);
  }
  // httpMode is global, so it is reset before the next test runs.
  state.httpMode = 0;
  std::string lines = AuditCapture::lines();
  // Only the gopher text case sent 7 bytes, so this finds that case's C line.
  EXPECT_TRUE(hasTimedLine(lines, "C 7 # Sent file \"a.txt\" (cached) [7 bytes in #s]")) << lines;
}

// A null name drops the quoted name and a null description adds nothing. With both the kind and
// the name null (transaction 8), no C line is written at all.
TEST(CompleteResponse, WithoutNameAndWithoutDescription) {
  AuditCapture audit;
  state.httpMode = 1;
  {
    Connection connection;
    EXPECT_EQ(completeResponse(connection.t, "string", nullptr, nullptr), 0);
  }
  {
    Connection connection;
    connection.t->transaction = 8;
    EXPECT_EQ(completeResponse(connection.t, nullptr, nullptr, nullptr), 0);
  }
  state.httpMode = 0;
  std::string lines = AuditCapture::lines();
  EXPECT_TRUE(hasTimedLine(lines, "C 7 # Sent string [0 bytes in #s]")) << lines;
  EXPECT_EQ(lines.find(" C 8 "), std::string::npos);
}

// An unread header is read and thrown away before completion. requestBytes is 6: "A: 1" plus its
// 2-byte end, with the empty line not counted.
TEST(CompleteResponse, DrainsAnUnreadHeader) {
  Connection connection;
  connection.t->fullRequest = 1;
  connection.clientSends("A: 1\r\n\r\n");
  EXPECT_EQ(completeResponse(connection.t, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(connection.t->headerRead, 1);
  EXPECT_TRUE(connection.t->headerLines.empty());
  EXPECT_EQ(connection.t->requestBytes, 6u);
}

// The counter is read under stateLock because endTransaction changes it from another thread.
int liveClients() {
  std::lock_guard<std::mutex> lock(stateLock);
  return state.counters.clients;
}

// A C line that meets another thread's write under way holds up neither the
// transaction's work nor its end: the client slot is freed and the line is left to
// the thread, which passes it on to be written by the next round. Only while the disk
// has fallen behind does the transaction wait for its line before it frees its slot,
// so that the listener takes the disk's pace.
TEST(EndTransaction, FreesItsSlotBeforeALateCompletionLineUnlessTheDiskIsBehind) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "disk behind" : "disk keeping up");
    AuditCapture audit;
    // The gate holds audit writes, so `other` stays inside its write until allowAll.
    // haveEntered(1) waits until that write is under way.
    WriteGate::install();
    std::thread other([] { (void)auditWrite("E 1 written meanwhile"); });
    ASSERT_TRUE(WriteGate::haveEntered(1));
    // Queuing kAuditBacklogLines + 1 lines behind the held write is what makes auditFallingBehind
    // report true.
    for (uint64_t i = 0; behind && i <= kAuditBacklogLines; ++i)
      (void)auditWrite("A 6 127.0.0.1"); // queued for the next write
    EXPECT_EQ(auditFallingBehind(), behind);
    state.httpMode = 1;
    Connection connection;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      state.counters.clients = 1;
    }
    std::atomic<bool> ended{false};
    bool leftUnwritten = false;
    uint64_t passed = 0;
    std::thread ending([&connection, &ended, &leftUnwritten, &passed] {
      EXPECT_EQ(completeResponse(connection.t, "string", nullptr, nullptr), 0);
      endTransaction(std::move(connection.owned));
      leftUnwritten = auditUnsettled();
      ended = true;
      passed = auditPassOn(); // writes the round, once the write under way is done
    });
    // Held up, the end is given 300 ms; otherwise it has up to 10 s to come.
    for (int i = 0; i < (behind ? 30 : 1000) && !ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, !behind);
    // A transaction still waiting for its line keeps its client slot, so the count stays 1 only in
    // the behind case.
    EXPECT_EQ(liveClients(), behind ? 1 : 0);
    // Releasing the gate lets the held write finish, so both threads can be joined.
    WriteGate::allowAll();
    ending.join();
    other.join();
    connection.t = nullptr; // destroyed by endTransaction
    state.httpMode = 0;
    EXPECT_EQ(liveClients(), 0);
    EXPECT_EQ(leftUnwritten, !behind);
    if (behind) {
      EXPECT_EQ(passed, 0u); // already on disk
    } else {
      EXPECT_GT(passed, 0u);
      EXPECT_TRUE(auditLineDone(passed));
    }
    EXPECT_FALSE(auditFallingBehind());
    EXPECT_TRUE(hasTimedLine(WriteGate::text(), "C 7 # Sent string [0 bytes in #s]"))
        << WriteGate::text();
  }
}

// Holds the mp1 of each UM_CONNECTION message that recordMessage receives once it is installed
// with setFrontEnd.
std::vector<intptr_t> connectionMessages;

void recordMessage(int message, intptr_t mp1) noexcept {
  if (message == UM_CONNECTION)
    connectionMessages.push_back(mp1);
}

// The cases cover a normal answer and each limit kind. -1 and -2 report seconds (inactive, total),
// and -3 and -4 report kB (header read, body requested), each with the value 61. A halted
// transaction adds to the limit counter and writes an L line. An answered one adds to the response
// count and stores its times in the slot at responseIndex.
TEST(EndTransaction, RecordsTheResponseOrTheLimit) {
  AuditCapture audit;
  setFrontEnd(recordMessage);
  struct Case {
    const char *name;
    Flag halted;
    int limitKind;
    const char *limitLine; // null: no L line
  };
  for (const Case &c :
       {Case{"answered", 0, 0, nullptr},
        Case{"inactive", 1, -1, "L 7 Transaction halted after 61 seconds inactive"},
        Case{"total", 1, -2, "L 7 Transaction halted after 61 seconds total"},
        Case{"header", 1, -3, "L 7 Transaction halted after 61kB of header read"},
        Case{"body", 1, -4, "L 7 Transaction halted after 61kB of body data requested"}}) {
    SCOPED_TRACE(c.name);
    connectionMessages.clear();
    Connection connection;
    TRANSDATA *t = connection.t;
    // Registering with the watch list lets the test check that endTransaction removes the entry.
    watchTransaction(t, 1);
    t->responseStarted = 1;
    t->responseMs = 42;
    t->readWaitAtResponse = 5;
    t->halted = c.halted;
    t->limitKind = c.limitKind;
    t->limitValue = 61;
    t->statusLine = "HTTP/1.0 299 Fine";
    t->sendName = "part";
    t->body = {'b', 'o', 'd', 'y'};
    t->addedLines = {"X: 1"};
    int limitsBefore, countBefore, slot;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      state.counters.clients = 1;
      state.counters.lastIdle = 0;
      limitsBefore = state.counters.limits;
      countBefore = state.counters.responseCount;
      slot = state.counters.responseIndex;
    }
    endTransaction(std::move(connection.owned));
    connection.t = nullptr; // destroyed by endTransaction
    EXPECT_EQ(state.watchList, nullptr);
    EXPECT_EQ(currentTransaction(), nullptr);
    // endTransaction posts exactly one UM_CONNECTION message, with -1.
    EXPECT_EQ(connectionMessages, std::vector<intptr_t>{-1});
    std::lock_guard<std::mutex> lock(stateLock);
    EXPECT_EQ(state.counters.clients, 0);
    EXPECT_NE(state.counters.lastIdle, 0);
    EXPECT_EQ(state.counters.limits - limitsBefore, c.halted);
    EXPECT_EQ(state.counters.responseCount - countBefore, c.halted ? 0 : 1);
    if (!c.halted) {
      EXPECT_EQ(state.counters.responseTimes[slot], 42);
      EXPECT_EQ(state.counters.readWaitTimes[slot], 5);
    }
    std::string lines = AuditCapture::lines();
    if (c.limitLine != nullptr) {
      EXPECT_NE(lines.find(std::string(c.limitLine) + "\r\n"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find(" L 7 "), std::string::npos) << lines;
    }
  }
  // The recorder is removed so later tests send no messages into this vector.
  setFrontEnd(nullptr);
}

} // namespace
