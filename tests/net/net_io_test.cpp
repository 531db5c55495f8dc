/*
 * Tests the network read and write layer on socket pairs or loopback TCP connections. The reads
 * cover line mode with cutting and line ends, exact reads, audit lines for each kind of receive
 * failure, and a blocked read halted from another thread. The writes cover short sends and the
 * lasting effect of a failed send. Closing is checked for being done once and for lingering until
 * queued data is delivered. Failures are injected by replacing members of netCalls inside the
 * scope of a NetCallsGuard, which restores the system calls at the end.
 */
#include "net/net_io.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/server_state.h"
#include "net/watchdog.h"
#include "net_fixture.h"

namespace {

// max is the line limit passed to netReadLine; lines holds the results of successive reads in
// order.
struct ReadCase {
  const char *name;
  std::string input;
  int max;
  std::vector<std::string> lines;
};

TEST(NetRead, LineModeCases) {
  std::string longLine(1500, 'x');
  // A line longer than max is cut at max, and the rest comes back as the next line. For a line of
  // exactly max, the line end that follows is consumed with it, so the next read gives the
  // following line rather than an empty one. An empty line stays empty even when it comes right
  // after a full line at a refill boundary.
  std::vector<ReadCase> cases = {
      {"LF alone and CR LF read alike", "GET /a\nGET /b\r\n", 100, {"GET /a", "GET /b"}},
      {"CR and NUL vanish inside a line", std::string("a\rb\0c\r\n", 7), 100, {"abc"}},
      {"empty line", "\r\nz\n", 100, {"", "z"}},
      {"longer line is cut, the rest comes next", "abcdef\nz\n", 4, {"abcd", "ef", "z"}},
      {"line of exactly max keeps its end", "abcd\r\nxy\n", 4, {"abcd", "xy"}},
      {"line across refills", longLine + "\r\nz\n", 2000, {longLine, "z"}},
      {"line of exactly max at a refill boundary",
       std::string(1000, 'x') + "\r\n\r\nz\n",
       1000,
       {std::string(1000, 'x'), "", "z"}},
      {"lines of exactly max in a row", "abcdefgh\nij\n", 4, {"abcd", "efgh", "ij"}},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    connection.clientSends(c.input);
    // One more byte than max for the terminating NUL, since each result is compared as a C string.
    std::vector<char> buffer(static_cast<size_t>(c.max) + 1);
    for (const std::string &expected : c.lines) {
      int length = netReadLine(connection.t, buffer.data(), c.max);
      ASSERT_EQ(length, static_cast<int>(expected.size()));
      EXPECT_EQ(std::string(buffer.data()), expected);
    }
    // bytesRead counts every byte received, including line ends and the CR and NUL bytes dropped
    // from lines.
    EXPECT_EQ(connection.t->bytesRead, c.input.size());
  }
}

// With no line end and the client gone, the full-length line is still returned. Only the following
// read reports -6.
TEST(NetRead, LineOfExactlyMaxIsReturnedEvenWhenTheClientSendsNoMore) {
  Connection connection;
  connection.clientSends(std::string(1000, 'x'));
  connection.clientCloses();
  char line[1001];
  ASSERT_EQ(netReadLine(connection.t, line, 1000), 1000);
  EXPECT_EQ(std::string(line), std::string(1000, 'x'));
  EXPECT_EQ(netReadLine(connection.t, line, 1000), -6);
}

TEST(NetRead, ExactModeTakesEveryByteAcrossRefills) {
  Connection connection;
  std::string body;
  for (int i = 0; i < 2500; ++i)
    body.push_back(static_cast<char>(i % 256));
  connection.clientSends("line\r\n" + body + "tail");
  char line[101];
  // The line read pulls part of the body into the buffer, so netReadExact has to take buffered
  // bytes first and then refill. The body holds every byte value, line-end bytes included, and
  // none may be dropped.
  ASSERT_EQ(netReadLine(connection.t, line, 100), 4);
  std::vector<char> buffer(2500);
  ASSERT_EQ(netReadExact(connection.t, buffer.data(), 2500), 2500);
  EXPECT_EQ(std::string(buffer.data(), 2500), body);
  ASSERT_EQ(netReadExact(connection.t, buffer.data(), 4), 4);
  EXPECT_EQ(std::string(buffer.data(), 4), "tail");
}

// A close in the middle of a line makes the read return -6. With auditComplete set, it writes an N
// line for transaction 7.
TEST(NetRead, ClientGoneWritesItsNetworkLine) {
  AuditCapture audit;
  settings.auditComplete = 1;
  Connection connection;
  connection.clientSends("GET /ha");
  connection.clientCloses();
  char line[101];
  EXPECT_EQ(netReadLine(connection.t, line, 100), -6);
  EXPECT_NE(AuditCapture::lines().find("N 7 Connection closed by client [during read]\r\n"),
            std::string::npos);
}

struct RecvFailure {
  const char *name;
  int error;
  const char *line; // expected audit text
  bool exhausted;   // socketsExhausted is set
};

TEST(NetRead, ReceiveFailuresAreReportedByKind) {
  // A static, because the lambda captures nothing, so that it stays convertible to netCalls'
  // function type; each case passes its errno through this variable.
  static int injected = 0;
  std::vector<RecvFailure> cases = {
      {"reset", ECONNRESET, "N 7 Connection reset by client [during read]", false},
      {"unreachable", EHOSTUNREACH, "N 7 Client became unreachable [during receive]", false},
      {"no buffers", ENOBUFS, "E 7 Recv() call failed, all buffers in use", true},
  };
  for (const RecvFailure &c : cases) {
    SCOPED_TRACE(c.name);
    AuditCapture audit;
    NetCallsGuard guard;
    state.socketsExhausted = 0;
    injected = c.error;
    netCalls.recv = [](int, void *, size_t, int) -> ssize_t {
      errno = injected;
      return -1;
    };
    Connection connection;
    // A byte is sent so that the socket is readable, which means the injected recv is actually
    // reached.
    connection.clientSends("x"); // readable, so the receive is tried
    char line[101];
    EXPECT_EQ(netReadLine(connection.t, line, 100), -6);
    EXPECT_NE(AuditCapture::lines().find(c.line), std::string::npos);
    EXPECT_EQ(state.socketsExhausted != 0, c.exhausted);
  }
  // socketsExhausted is shared state, and the ENOBUFS case leaves it set.
  state.socketsExhausted = 0;
}

// After netClose the connection's data is gone. A read then fails with -6 and writes an E line
// instead of touching the socket.
TEST(NetRead, NoNetdataIsAnError) {
  AuditCapture audit;
  Connection connection;
  netClose(connection.t);
  netClose(connection.t); // a second close finds nothing to do
  char line[11];
  EXPECT_EQ(netReadLine(connection.t, line, 10), -6);
  EXPECT_NE(AuditCapture::lines().find("E 7 Recv() failed, socket already closed"),
            std::string::npos);
}

// The halt hook the filter interface installs, in small: it interrupts the blocked
// receive of the target thread with a signal whose handler does nothing and does
// not restart the call.
void onTestHaltSignal(int) {}

// Returns 0 when the signal reached the response thread, else -1.
int signalHaltedThread(const TRANSDATA *t) noexcept {
  return pthread_kill(t->responseThread, SIGRTMIN + 1) == 0 ? 0 : -1;
}

void installTestHaltHook() {
  struct sigaction action = {};
  action.sa_handler = onTestHaltSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART, so a receive blocked in that thread returns with EINTR instead of resuming.
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGRTMIN + 1, &action, nullptr), 0);
  setHaltFilterHook(signalHaltedThread);
}

// A silent client: the read waits until the transaction is halted from another
// thread. Should the halt go unnoticed, the client closes after a few seconds so
// the test fails instead of hanging.
int readUntilHalted(Connection &connection, bool signalThread) {
  // A value-initialised thread handle means there is no thread to signal. The test then expects no
  // halt signal to be sent, so the read must notice the halt between its own waits.
  connection.t->responseThread = signalThread ? pthread_self() : pthread_t{};
  TRANSDATA *t = connection.t;
  int peer = connection.peer;
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread watchdog([t, peer, &done] {
    if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
      return;
    // The 50 ms delay lets the read block first. The halt passes kind -1 and value 61, which the
    // test later expects on the transaction.
    haltTransaction(t, -1, 61);
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      shutdown(peer, SHUT_RDWR);
  });
  char line[101];
  int rc = netReadLine(t, line, 100);
  // Set before the join so the watchdog's five-second wait ends at once.
  finished.set_value();
  watchdog.join();
  return rc;
}

// Whether interrupted by the signal or noticed between waits, the halted read returns the limit
// kind -1 and records halted and the limit value 61.
TEST(NetRead, HaltIsNoticedAndReturnsTheLimitKind) {
  installTestHaltHook();
  for (bool signalThread : {false, true}) {
    SCOPED_TRACE(signalThread ? "signalled" : "by slice");
    Connection connection;
    EXPECT_EQ(readUntilHalted(connection, signalThread), -1);
    EXPECT_EQ(connection.t->halted, 1);
    EXPECT_EQ(connection.t->limitValue, 61);
    EXPECT_EQ(connection.t->rexxHaltSent, signalThread ? 1 : 0);
  }
}

// With nothing sent, both an immediate check and an 80 ms wait report no input. Data counts as
// input whether it is on the socket or already in the read buffer.
TEST(NetWaitInput, ReportsBufferedAndArrivingData) {
  Connection connection;
  EXPECT_EQ(netWaitInput(connection.t, 0), 0);
  EXPECT_EQ(netWaitInput(connection.t, 80), 0);
  connection.clientSends("ab\ncd\n");
  EXPECT_EQ(netWaitInput(connection.t, 80), 1);
  char line[11];
  ASSERT_EQ(netReadLine(connection.t, line, 10), 2);
  EXPECT_EQ(netWaitInput(connection.t, 0), 1); // "cd" is buffered
}

TEST(NetWrite, LargeBufferArrivesWholeThroughShortSends) {
  NetCallsGuard guard;
  // Each send is capped at 7000 bytes, so netWrite must loop over partial sends until all 100000
  // bytes are out.
  netCalls.send = [](int socket, const void *data, size_t length, int flags) {
    return ::send(socket, data, length < 7000 ? length : 7000, flags);
  };
  Connection connection;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 23);
  const int64_t before = state.counters.bytesSent.bytes();
  // The client reads at the same time because 100000 bytes exceed the socket pair's buffers;
  // without a reader, netWrite would block.
  auto reader = std::async(std::launch::async, [peer = connection.peer, size = data.size()] {
    std::string got;
    char chunk[8192];
    while (got.size() < size) {
      ssize_t n = recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  });
  EXPECT_EQ(netWrite(connection.t, data.data(), data.size()), 0);
  EXPECT_EQ(reader.get(), data);
  EXPECT_EQ(connection.t->bytesSent, 100000u);
  EXPECT_EQ(connection.t->responseStarted, 1);
  EXPECT_EQ(state.counters.bytesSent.bytes() - before, 100000);
}

// After a send fails, later writes return -7 without sending anything, even once the real calls
// are back. EPIPE is audited as a client close and ECONNRESET as unreachable.
TEST(NetWrite, FailedSendFailsEveryLaterWriteAtOnce) {
  static int injected = 0;
  struct Case {
    const char *name;
    int error;
    const char *line;
  };
  for (const Case &c : {Case{"pipe", EPIPE, "N 7 Connection closed by client [during send]"},
                        Case{"reset", ECONNRESET, "N 7 Client became unreachable [during send]"}}) {
    SCOPED_TRACE(c.name);
    AuditCapture audit;
    NetCallsGuard guard;
    injected = c.error;
    netCalls.send = [](int, const void *, size_t, int) -> ssize_t {
      errno = injected;
      return -1;
    };
    Connection connection;
    EXPECT_EQ(netWrite(connection.t, "abc", 3), -7);
    EXPECT_NE(AuditCapture::lines().find(c.line), std::string::npos);
    // Real sends are restored here, so the empty receive below proves the second write never
    // reached send.
    netCalls = systemNetCalls();
    EXPECT_EQ(netWrite(connection.t, "def", 3), -7);
    EXPECT_EQ(connection.clientReceives(), "");
  }
}

// Even a write that fails for lack of connection data starts the response and copies readWaitMs
// into readWaitAtResponse.
TEST(NetWrite, FirstCallStartsTheResponseEvenWithoutNetdata) {
  AuditCapture audit;
  Connection connection;
  connection.t->readWaitMs = 25;
  netClose(connection.t);
  EXPECT_EQ(netWrite(connection.t, "x", 1), -7);
  EXPECT_EQ(connection.t->responseStarted, 1);
  EXPECT_EQ(connection.t->readWaitAtResponse, 25);
  EXPECT_NE(AuditCapture::lines().find("E 7 Send() failed, socket already closed"),
            std::string::npos);
}

// The close clears net, and the client sees end of stream; a second netClose must be harmless.
TEST(NetClose, ClosesTheConnectionOnce) {
  Connection connection;
  netClose(connection.t);
  EXPECT_EQ(connection.t->net, nullptr);
  char byte;
  EXPECT_EQ(recv(connection.peer, &byte, 1, 0), 0); // the client sees the close
  netClose(connection.t);
}

TEST(NetClose, LingersWhileWhatWasSentIsNotYetDelivered) {
  // The client reads nothing into a small buffer, so much of what the server sent is
  // still in the server's send queue when it closes: the close waits until the client
  // has taken it all.
  Connection connection(true, 4096);
  int roomy = 256 * 1024; // the server's side takes far more than the client's
  setsockopt(connection.t->socket, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);
  std::string sent;
  const std::string block(16384, 'k');
  for (int i = 0; i < 64; ++i) {
    ssize_t n = send(connection.t->socket, block.data(), block.size(), MSG_DONTWAIT);
    if (n <= 0)
      break;
    sent.append(block, 0, static_cast<size_t>(n));
  }
  // More than 64 KiB sent means some data is surely still queued on the server side when the close
  // begins.
  ASSERT_GT(sent.size(), 65536u);
  auto closing = std::async(std::launch::async, [&connection] { netClose(connection.t); });
  // Still running after 300 ms shows that the close waits for the undelivered data.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string received;
  char chunk[65536];
  timeval patience{10, 0};
  // The ten-second receive timeout ends the loop should the close never arrive; normally the loop
  // ends at end of stream.
  setsockopt(connection.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  for (ssize_t n; (n = recv(connection.peer, chunk, sizeof chunk, 0)) > 0;)
    received.append(chunk, static_cast<size_t>(n));
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Every byte sent arrives, so the lingering close dropped nothing.
  EXPECT_EQ(received.size(), sent.size());
}

TEST(HostName, AddressWithoutNameGivesDottedForm) {
  // 192.0.2.0/24 is reserved for documentation and has no reverse entry.
  EXPECT_STREQ(hostName(0xC0000201u).c_str(), "192.0.2.1");
}

} // namespace
