// Request-line parsing of the Response thread: HTTP method, decoded path and
// protocol word, and the Gopher search split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/transdata.h"
#include "server/response_thread.h"

namespace {

// One table row: the request line given, then the expected method, decoded selector, protocol word
// and the fullRequest, isGet and isHead flags; isHead also serves as the expected noBody.
struct HttpCase {
  const char *name;
  std::string line;
  const char *method;
  std::string selector;
  const char *protocol;
  int fullRequest;
  int isGet;
  int isHead;
};

// Read together, the rows show these rules. A percent sign decodes only when two hex digits of
// either case follow; otherwise it stays as typed, and a plus is never turned into a blank. Only
// one leading slash is dropped. A missing protocol reads as HTTP/0.9 with fullRequest 0. isGet
// needs the upper-case word, so "get" keeps its text but not the flag. The method is cut to 25
// characters and the protocol to 11, so "HTTP/1.0000000000" becomes "HTTP/1.0000".
TEST(RequestLine, HttpTable) {
  const HttpCase cases[] = {
      {"decoded blank", "GET /a%20b HTTP/1.0", "GET", "a b", "HTTP/1.0", 1, 1, 0},
      {"simple request", "GET /index", "GET", "index", "HTTP/0.9", 0, 1, 0},
      {"lower-case method", "get /x HTTP/1.0", "get", "x", "HTTP/1.0", 1, 0, 0},
      {"head", "HEAD / HTTP/1.0", "HEAD", "", "HTTP/1.0", 1, 0, 1},
      {"percent and one digit kept", "GET /a%4", "GET", "a%4", "HTTP/0.9", 0, 1, 0},
      {"percent at end kept", "GET /a%", "GET", "a%", "HTTP/0.9", 0, 1, 0},
      {"percent and non-hex kept", "GET /%G1%4x", "GET", "%G1%4x", "HTTP/0.9", 0, 1, 0},
      {"%41 is A, plus stays", "GET /%41+b%2f", "GET", "A+b/", "HTTP/0.9", 0, 1, 0},
      {"only one slash skipped", "GET //x", "GET", "/x", "HTTP/0.9", 0, 1, 0},
      {"no slash", "GET x", "GET", "x", "HTTP/0.9", 0, 1, 0},
      {"tabs and blanks", " \tPOST\t /p  HTTP/1.0  extra", "POST", "p", "HTTP/1.0", 1, 0, 0},
      {"protocol cut at 11", "GET / HTTP/1.0000000000", "GET", "", "HTTP/1.0000", 1, 1, 0},
      {"method cut at 25", std::string(30, 'M') + " /m", "MMMMMMMMMMMMMMMMMMMMMMMMM", "m",
       "HTTP/0.9", 0, 0, 0},
      {"empty line", "", "", "", "HTTP/0.9", 0, 0, 0},
      {"method only", "GET", "GET", "", "HTTP/0.9", 0, 1, 0},
      {"encoded byte 0xFF", "GET /%ff", "GET", "\xff", "HTTP/0.9", 0, 1, 0},
  };
  for (const HttpCase &c : cases) {
    SCOPED_TRACE(c.name);
    TRANSDATA t{};
    char path[kPathBufferSize];
    // Fills the buffer with 'z' so that a missing terminator, or a selector left elsewhere, shows
    // up as stray letters in the comparison.
    memset(path, 'z', sizeof path);
    parseHttpRequestLine(&t, c.line.c_str(), path);
    EXPECT_STREQ(t.method, c.method);
    // Compares pointers, not text: the selector must point into the caller's path buffer itself,
    // and the later checks rely on that.
    ASSERT_EQ(t.selector, path);
    EXPECT_EQ(std::string(t.selector), c.selector);
    EXPECT_STREQ(t.protocol, c.protocol);
    EXPECT_EQ(t.fullRequest, c.fullRequest);
    EXPECT_EQ(t.isGet, c.isGet);
    EXPECT_EQ(t.isHead, c.isHead);
    // In every row noBody equals isHead, so only HEAD suppresses the body.
    EXPECT_EQ(t.noBody, c.isHead);
  }
}

// The longest request line decodes within the path buffer, whatever it holds.
TEST(RequestLine, LongestLineFitsThePathBuffer) {
  // Each '%' has no hex digits after it, so each is kept and nothing shrinks. With "GET /" plus
  // kRequestLineMax - 5 of them, the line is exactly kRequestLineMax long, and the selector is as
  // long as a selector can get.
  std::string line = "GET /" + std::string(kRequestLineMax - 5, '%');
  TRANSDATA t{};
  // Eight guard bytes past kPathBufferSize are also filled with 'z'; the first of them must still
  // hold 'z' afterwards, which shows the decode wrote nothing beyond the path buffer.
  char path[kPathBufferSize + 8];
  memset(path, 'z', sizeof path);
  parseHttpRequestLine(&t, line.c_str(), path);
  EXPECT_EQ(strlen(t.selector), static_cast<size_t>(kRequestLineMax - 5));
  EXPECT_EQ(path[kPathBufferSize], 'z');
}

// Only the first tab splits the line. The line is cut in place so that it holds the selector, and
// the returned pointer gives the rest, or an empty string when there is no tab.
TEST(RequestLine, GopherSearchSplit) {
  struct Case {
    const char *name;
    const char *line;
    const char *selector;
    const char *search;
  } cases[] = {
      {"selector and two words", "dir\tfirst second", "dir", "first second"},
      {"no tab", "dir/file", "dir/file", ""},
      {"only the first tab cuts", "a\tb\tc", "a", "b\tc"},
      {"empty selector", "\twords", "", "words"},
      {"empty line", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char line[64];
    // Copies each case into a writable buffer, because splitGopherSearch writes into the line it
    // is given.
    snprintf(line, sizeof line, "%s", c.line);
    const char *search = splitGopherSearch(line);
    EXPECT_STREQ(line, c.selector);
    EXPECT_STREQ(search, c.search);
  }
}

} // namespace
