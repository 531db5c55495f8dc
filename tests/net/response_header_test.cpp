/*
 * Checks the exact bytes that sendResponseHeader puts on a connection. Each case sets status,
 * dates, flags and added lines on a fresh transaction, sends the header, and compares what the
 * client received. The tests show that a simple request (fullRequest unset) gets no header at all.
 * They also show that sendLine appends CR LF unless the line already ends in one.
 */
#include "net/response_header.h"

#include <cstring>
#include <string>

#include "core/helpers.h"
#include "core/server_state.h"
#include "net_fixture.h"

namespace {

struct HeaderCase {
  const char *name;
  const char *contentType;
  // -1 means no Content-Length line. 0 still gives one, but without Content-Transfer-Encoding.
  int64_t length;
  Flag noAutoHeader;
  const char *statusText;
  const char *statusLine;
  // 0 leaves out the Expires and Last-Modified lines.
  time_t expires;
  time_t lastModified;
  Flag test;
  const char *expected;
};

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
TEST(SendResponseHeader, ExactBytesWithoutTimeZone) {
  strcpy(settings.serverSoftware, "Kestrum/2.40");
  strcpy(settings.startStamp, "20240102030405");
  strcpy(settings.serverPort, "8080");
  // noAutoHeader leaves only the status and the added lines. statusText is preferred to
  // statusLine. With test set, a Message-ID is built from the start stamp, port, transaction
  // number and server address.
  const HeaderCase cases[] = {
      {"text of 120 bytes", "text/plain", 120, 0, nullptr, nullptr, 0, 0, 0,
       "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\nContent-Type: text/plain\r\n"
       "Content-Length: 120\r\nContent-Transfer-Encoding: binary\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"length 0", "text/plain", 0, 0, nullptr, nullptr, 0, 0, 0,
       "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\nContent-Type: text/plain\r\n"
       "Content-Length: 0\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"no length, no type", "", -1, 0, nullptr, nullptr, 0, 0, 0,
       "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"noauto", "text/plain", 120, 1, nullptr, nullptr, 784111777, 784111777, 1,
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"status text wins over status line", "", -1, 1, "304 Not Modified", "HTTP/1.0 500 No", 0, 0,
       0, "HTTP/1.0 304 Not Modified\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"status line as given", "", -1, 1, nullptr, "HTTP/1.0 404 Gone away", 0, 0, 0,
       "HTTP/1.0 404 Gone away\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"expires and last-modified without a time zone", "", 5000000000, 0, nullptr, nullptr,
       784111777, 784111777 - 86400, 0,
       "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\nContent-Length: 5000000000\r\n"
       "Content-Transfer-Encoding: binary\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
      {"message id while testing", "", -1, 0, nullptr, nullptr, 0, 0, 1,
       "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\n"
       "Message-ID: <20240102030405.8080.7@10.0.0.1>\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
  };
  // With gmtSet cleared, no Date line is sent, so the expected bytes do not depend on the clock.
  state.gmtSet = 0;
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    TRANSDATA *t = connection.t;
    // Without fullRequest no header is sent at all, as SimpleRequestGetsNoHeader shows.
    t->fullRequest = 1;
    strcpy(t->serverAddrText, "10.0.0.1");
    t->noAutoHeader = c.noAutoHeader;
    t->statusText = c.statusText;
    if (c.statusLine != nullptr)
      t->statusLine = c.statusLine;
    t->expires = c.expires;
    t->lastModified = c.lastModified;
    state.test = c.test;
    t->addedLines = {"X-A: 1", "X-B: two"};
    EXPECT_EQ(sendResponseHeader(t, c.contentType, c.length), 0);
    EXPECT_EQ(connection.clientReceives(), c.expected);
  }
  state.test = 0;
}

TEST(SendResponseHeader, DateLineFollowsServerWhenTimeZoneIsKnown) {
  state.gmtSet = 1;
  strcpy(settings.serverSoftware, "Kestrum/2.40");
  Connection connection;
  connection.t->fullRequest = 1;
  // The date is taken before and after the send, so a second boundary crossed during the call
  // still matches one of them.
  const auto before = formatHttpDate(time(nullptr));
  ASSERT_EQ(sendResponseHeader(connection.t, "text/html", -1), 0);
  const auto after = formatHttpDate(time(nullptr));
  state.gmtSet = 0;
  std::string got = connection.clientReceives();
  auto expected = [](const char *date) {
    return std::string("HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\nDate: ") + date +
           "\r\nContent-Type: text/html\r\n\r\n";
  };
  EXPECT_TRUE(got == expected(before.c_str()) || got == expected(after.c_str())) << got;
}

// A simple request gets nothing, not even a status line, and responseStarted stays 0.
TEST(SendResponseHeader, SimpleRequestGetsNoHeader) {
  Connection connection;
  connection.t->statusText = "304 Not Modified";
  connection.t->addedLines = {"X: 1"};
  EXPECT_EQ(sendResponseHeader(connection.t, "text/plain", 10), 0);
  EXPECT_EQ(connection.clientReceives(), "");
  EXPECT_EQ(connection.t->responseStarted, 0);
}

// A line ending in a bare LF does not count as ended, so "three\n" still gets CR LF added.
TEST(SendLine, AddsTheLineEndOnlyWhenMissing) {
  Connection connection;
  EXPECT_EQ(sendLine(connection.t, "one"), 0);
  EXPECT_EQ(sendLine(connection.t, "two\r\n"), 0);
  EXPECT_EQ(sendLine(connection.t, "three\n"), 0);
  EXPECT_EQ(connection.clientReceives(), "one\r\ntwo\r\nthree\n\r\n");
}

} // namespace
