// The data commands (FILE, READ, STRING, SEND, VAR, RESPONSE, HEADER) run against a
// real connection: a socket pair whose far end plays the client.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "commands/file_cache.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

namespace fs = std::filesystem;

constexpr time_t kPast = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
// Every HTTP response in these tests begins with these two lines. The Server value matches
// settings.serverSoftware set in SetUp.
constexpr const char *kHttpOk = "HTTP/1.0 200 OK\r\nServer: Kestrum/2.40\r\n";

// Each test gets a fresh socket pair and a temporary directory. sv_[0] belongs to the transaction
// and sv_[1] plays the client. The request is marked as a full GET, and the global state and
// settings fields these commands read are set again each time.
class DataCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    owned_ = std::make_unique<TRANSDATA>();
    t_ = owned_.get();
    t_->transaction = 1;
    t_->socket = sv_[0];
    // The connection must be opened for the transaction before any command handler runs on it.
    ASSERT_EQ(netOpen(t_), 0);
    t_->fullRequest = 1;
    t_->isGet = 1;
    state.httpMode = 1;
    // With gmtSet off, responses carry no Date or Last-Modified line, as the expected texts below
    // show. Tests that need those lines set it to 1.
    state.gmtSet = 0;
    state.fastFile = 0;
    std::strcpy(settings.serverSoftware, "Kestrum/2.40");
    char pattern[] = "/tmp/kestrum-data-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Loops call TearDown and SetUp between cases to get a new connection. Flushing the file cache
  // keeps an entry stored by one case from serving the next.
  void TearDown() override {
    // A response a command left open is finished before the transaction is freed.
    if (t_->completed == 0)
      (void)completeResponse(t_, nullptr, nullptr, nullptr);
    owned_.reset();
    close(sv_[1]);
    fs::remove_all(dir_);
    state.httpMode = 0;
    state.fastFile = 0;
    flushFileCache();
  }

  // Runs one command, as the dispatcher hands it over (a private copy).
  int run(const std::string &handlerWord, const std::string &operands) {
    std::string copy = operands;
    char *text = copy.data();
    if (handlerWord == "FILE")
      return fileCommand(t_, text);
    if (handlerWord == "READ")
      return readCommand(t_, text);
    if (handlerWord == "STRING")
      return stringCommand(t_, text);
    if (handlerWord == "SEND")
      return sendCommand(t_, text);
    if (handlerWord == "VAR")
      return varCommand(t_, text);
    if (handlerWord == "RESPONSE")
      return responseCommand(t_, text);
    if (handlerWord == "HEADER")
      return headerCommand(t_, text);
    // An unknown word fails the test and returns 0, so the caller's check fails too.
    ADD_FAILURE() << "no handler " << handlerWord;
    return 0;
  }
  // What the client sends: the request header (after the request line) and body.
  void client(const std::string &bytes) {
    ASSERT_EQ(write(sv_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the client has received, up to the close or a quiet 300 ms.
  std::string received() {
    std::string all;
    char buffer[4096];
    pollfd p{sv_[1], POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
      const ssize_t n = read(sv_[1], buffer, sizeof buffer);
      if (n <= 0)
        break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
  // The value of header line `name` in `response`, or "" when there is none.
  static std::string headerValue(const std::string &response, const std::string &name) {
    const size_t start = response.find("\r\n" + name + ": ");
    if (start == std::string::npos)
      return "";
    const size_t value = start + name.size() + 4;
    return response.substr(value, response.find("\r\n", value) - value);
  }
  // The received bytes without the Date line, whose time is now.
  std::string receivedWithoutDate() {
    std::string all = received();
    const std::string date = headerValue(all, "Date");
    if (!date.empty())
      all.erase(all.find("Date: "), date.size() + 8);
    return all;
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  // Access and modification times are both set to kPast, so the Last-Modified line is fixed.
  std::string makeFile(const char *name, const std::string &bytes, time_t mtime = kPast) {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    const utimbuf times{mtime, mtime};
    utime(p.c_str(), &times);
    return p;
  }
  static std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int sv_[2] = {-1, -1};
  std::unique_ptr<TRANSDATA> owned_;
  TRANSDATA *t_ = nullptr;
  std::string dir_;
};

// Without TYPE, FILE sends just the file's bytes with no header, and completes the transaction.
TEST_F(DataCommandTest, FileWithoutTypeIsSentBare) {
  const std::string p = makeFile("a.txt", "hello");
  // An empty header: only the blank line that ends it.
  client("\r\n");
  EXPECT_EQ(run("FILE", "NAME " + p), 0);
  EXPECT_EQ(received(), "hello");
  EXPECT_EQ(t_->completed, 1);
}

// Equal or later If-Modified-Since dates give 304 with the same header lines, including
// Content-Length 5, but no body. An earlier date gives the file. The RFC 850 form is understood,
// but the asctime form and unparsable text are ignored, so the file is sent.
TEST_F(DataCommandTest, FileHeaderAndIfModifiedSince) {
  struct Case {
    const char *name;
    const char *ifModifiedSince; // null: no such line
    bool notModified;
  };
  const Case cases[] = {
      {"no If-Modified-Since", nullptr, false},
      {"equal", "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"later", "Mon, 07 Nov 1994 08:49:37 GMT", true},
      {"earlier", "Sat, 05 Nov 1994 08:49:37 GMT", false},
      {"RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"asctime form is ignored", "Sun Nov  6 08:49:37 1994", false},
      {"garbage is ignored", "yesterday, I think", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Needed for the Date and Last-Modified lines.
    state.gmtSet = 1;
    const std::string p = makeFile("a.txt", "hello");
    std::string header = "Accept: */*\r\n";
    if (c.ifModifiedSince != nullptr)
      header += std::string("If-Modified-Since: ") + c.ifModifiedSince + "\r\n";
    client(header + "\r\n");
    EXPECT_EQ(run("FILE", "TYPE text/plain NAME " + p), 0);
    const std::string status =
        c.notModified ? "HTTP/1.0 304 Not Modified\r\n" : "HTTP/1.0 200 OK\r\n";
    EXPECT_EQ(receivedWithoutDate(), status +
                                         "Server: Kestrum/2.40\r\n"
                                         "Content-Type: text/plain\r\n"
                                         "Content-Length: 5\r\n"
                                         "Content-Transfer-Encoding: binary\r\n"
                                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                         "\r\n" +
                                         (c.notModified ? "" : "hello"));
  }
}

// TEXT drops one 0x1a mark only when it is the file's last byte, while BINARY keeps it. A file
// holding just the mark gives Content-Length 0 and no Content-Transfer-Encoding line. Other cases
// put the mark after a full send buffer, or spread a file over several buffers.
TEST_F(DataCommandTest, TextModeDropsFinalEndOfFileMark) {
  struct Case {
    const char *name;
    const char *mode;
    std::string content;
    std::string expected;
  };
  std::string bigFile;
  // Appends numbered words until the file exceeds three send buffers by more than 5 bytes, so the
  // last buffer is a partial one.
  for (int i = 0; bigFile.size() < 3 * static_cast<size_t>(kSendBufferBytes) + 5; ++i)
    bigFile += std::to_string(i) + ' ';
  const Case cases[] = {
      {"text", "TEXT", "abc\x1a",
       "Content-Length: 3\r\nContent-Transfer-Encoding: binary\r\n\r\nabc"},
      {"binary", "BINARY", "abc\x1a",
       "Content-Length: 4\r\nContent-Transfer-Encoding: binary\r\n\r\nabc\x1a"},
      {"mark only inside", "TEXT",
       "a\x1a"
       "b",
       "Content-Length: 3\r\nContent-Transfer-Encoding: binary\r\n\r\na\x1a"
       "b"},
      {"only the mark", "TEXT", "\x1a", "Content-Length: 0\r\n\r\n"},
      {"mark after a full block", "TEXT", std::string(kSendBufferBytes, 'x') + "\x1a",
       "Content-Length: " + std::to_string(kSendBufferBytes) +
           "\r\nContent-Transfer-Encoding: binary\r\n\r\n" + std::string(kSendBufferBytes, 'x')},
      {"several blocks", "BINARY", bigFile,
       "Content-Length: " + std::to_string(bigFile.size()) +
           "\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bigFile},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string p = makeFile("t.txt", c.content);
    client("\r\n");
    EXPECT_EQ(run("FILE", std::string(c.mode) + " TYPE text/plain NAME " + p), 0);
    EXPECT_EQ(received(), std::string(kHttpOk) + "Content-Type: text/plain\r\n" + c.expected);
  }
}

// With ERASE, Expires equals Date and no Last-Modified line is sent. The second half shows the
// file is deleted even when the send fails.
TEST_F(DataCommandTest, FileEraseDeletesOnEveryPathAfterOpening) {
  state.gmtSet = 1;
  std::string p = makeFile("tmp.txt", "temp");
  client("\r\n");
  EXPECT_EQ(run("FILE", "ERASE TYPE text/plain NAME " + p), 0);
  const std::string got = received();
  EXPECT_FALSE(fs::exists(p));
  const std::string date = headerValue(got, "Date");
  ASSERT_FALSE(date.empty()) << got;
  EXPECT_EQ(headerValue(got, "Expires"), date);
  EXPECT_EQ(got.find("Last-Modified"), std::string::npos);

  // The client has gone: the send fails, and the file is deleted all the same.
  TearDown();
  SetUp();
  p = makeFile("tmp.txt", "temp");
  // Closing the client end makes writes on sv_[0] fail. Reopening sv_[1] on /dev/null leaves
  // TearDown a valid descriptor to close.
  shutdown(sv_[1], SHUT_RD);
  close(sv_[1]);
  sv_[1] = open("/dev/null", O_RDONLY);
  EXPECT_EQ(run("FILE", "ERASE NAME " + p), -7);
  EXPECT_FALSE(fs::exists(p));
}

// Code 22 is a keyword error, 23 a bad or missing value, and 31 a file that cannot be opened. A
// ".." path part is refused after either "/" or "\", but ".." inside a name is allowed.
TEST_F(DataCommandTest, FileRefusals) {
  const std::string good = makeFile("g.txt", "x");
  fs::create_directory(path("sub"));
  struct Case {
    const char *operands;
    int expected;
  };
  const Case cases[] = {
      {"TYPE text/plain", 22},      // NAME missing
      {"FOO NAME x", 22},           // unknown keyword
      {"BINARY TEXT NAME x", 22},   // both modes
      {"TYPE a TYPE b NAME x", 22}, // TYPE twice
      {"TYPE NAME x", 22},          // NAME taken as the type: then no NAME
      {"TYPE  ", 23},               // TYPE without a type
      {"NAME    ", 23},             // name missing
      {"NAME ../secret", 23},       // upward references
      {"NAME a\\..\\b", 23},
      {"NAME /www/x/../y", 23},
      {"NAME a..b", 31}, // not upward: passes, but does not exist
      {"NAME /nonexistent/file", 31},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operands);
    EXPECT_EQ(run("FILE", c.operands), c.expected);
  }
  // A directory and an overlong name both fail to open.
  EXPECT_EQ(run("FILE", "NAME " + path("sub")), 31);
  EXPECT_EQ(run("FILE", "NAME " + dir_ + "/" + std::string(900, 'n')), 31);
  state.httpMode = 0;
  // With HTTP mode off, TYPE is refused.
  EXPECT_EQ(run("FILE", "TYPE text/plain NAME " + good), 22);
  EXPECT_EQ(t_->responseStarted, 0);
}

// A HEAD request gets the full header, Content-Length 5 included, but no body.
TEST_F(DataCommandTest, HeadRequestSendsHeaderOnly) {
  const std::string p = makeFile("a.txt", "hello");
  t_->noBody = 1;
  t_->isGet = 0;
  client("\r\n");
  EXPECT_EQ(run("FILE", "TYPE text/plain NAME " + p), 0);
  EXPECT_EQ(received(), std::string(kHttpOk) + "Content-Type: text/plain\r\nContent-Length: 5\r\n"
                                               "Content-Transfer-Encoding: binary\r\n\r\n");
}

// With fastFile on, a plain FILE stores a cache entry whose command replays the same operands
// behind "FILE NOCACHE", so a replay does not store again. NOCACHE and ERASE store nothing.
TEST_F(DataCommandTest, FileFeedsTheCacheUnlessToldNot) {
  struct Case {
    const char *keywords;
    bool stored;
  };
  const Case cases[] = {
      {"TYPE text/html", true}, {"NOCACHE TYPE text/html", false}, {"ERASE TYPE text/html", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keywords);
    TearDown();
    SetUp();
    state.fastFile = 1;
    t_->selector = "index.html";
    const std::string p = makeFile("a.html", "<p>");
    const std::string operands = std::string(c.keywords) + " NAME " + p;
    client("\r\n");
    EXPECT_EQ(run("FILE", operands), 0);
    char command[1001];
    // The lookup is made for the same transaction and selector, and fills command when an entry
    // exists.
    EXPECT_EQ(fileCacheLookup(t_, command), c.stored);
    if (c.stored) {
      EXPECT_EQ(std::string(command), "FILE NOCACHE " + operands);
    }
  }
}

// STRING wraps its text, unescaped, into a fixed HTML page. It sends Content-Type text/html and no
// Content-Length.
TEST_F(DataCommandTest, StringPage) {
  client("\r\n");
  EXPECT_EQ(run("STRING", "Hello <b>&"), 0);
  EXPECT_EQ(received(), std::string(kHttpOk) +
                            "Content-Type: text/html\r\n\r\n"
                            "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
                            "<html><head><title>Server response</title></head>\r\n"
                            "<body><h2>Server response</h2><hr><p><pre>\r\n"
                            "Hello <b>&\r\n"
                            "</pre><hr></body></html>\r\n");
}

// On gopher in text mode no header is sent. The text keeps its blanks and is followed by the "."
// end line.
TEST_F(DataCommandTest, StringOnGopherEndsWithTheEndLine) {
  state.httpMode = 0;
  t_->fullRequest = 0;
  t_->textMode = 1;
  EXPECT_EQ(run("STRING", " Hello "), 0);
  EXPECT_EQ(received(), " Hello \r\n.\r\n");
}

// After SEND opens a response, STRING and FILE add to it without completing it: STRING gives
// "b\r\n" and FILE its raw bytes. While it is open, a new SEND TYPE, RESPONSE or HEADER is refused
// with 12. COMPLETE with junk is refused with 24.
TEST_F(DataCommandTest, SendPieces) {
  client("\r\n");
  EXPECT_EQ(run("SEND", "TYPE text/plain AS piece"), 0);
  EXPECT_EQ(run("STRING", "b"), 0);
  const std::string p = makeFile("f.txt", "file");
  EXPECT_EQ(run("FILE", "NAME " + p), 0);
  EXPECT_EQ(t_->completed, 0);
  EXPECT_EQ(run("SEND", "COMPLETE extra"), 24);
  EXPECT_EQ(run("SEND", "TYPE text/plain"), 12);
  EXPECT_EQ(run("RESPONSE", "HTTP/1.0 404 Not found"), 12);
  EXPECT_EQ(run("HEADER", "ADD X-A: 1"), 12);
  EXPECT_EQ(run("SEND", "COMPLETE"), 0);
  EXPECT_EQ(t_->completed, 1);
  EXPECT_EQ(received(), std::string(kHttpOk) + "Content-Type: text/plain\r\n\r\nb\r\nfile");
}

// Refused SEND and VAR calls leave no partial state behind. TEXT BINARY changes neither the text
// mode nor the send or response flags. With HTTP mode off, TYPE is refused for both commands.
TEST_F(DataCommandTest, SendAndVarRefusals) {
  struct Case {
    const char *word;
    const char *operands;
    int expected;
  };
  const Case cases[] = {
      {"SEND", "COMPLETE", 22}, // no SEND open
      {"SEND", "FOO", 22},
      {"SEND", "AS a AS b", 22},
      {"SEND", "AS", 23},
      {"SEND", "TYPE a TYPE b", 22},
      {"SEND", "TYPE", 23},
      {"VAR", "NAME x y", 24},
      {"VAR", "NAME", 23},
      {"VAR", "TYPE", 23},
      {"VAR", "AS a AS b NAME x", 22},
      {"VAR", "FOO NAME x", 22},
      {"VAR", "TYPE a/b", 22}, // NAME missing
      {"VAR", "BINARY TEXT NAME x", 22},
      {"VAR", "NAME x", 42}, // no filter is running here
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.operands);
    EXPECT_EQ(run(c.word, c.operands), c.expected);
  }
  EXPECT_EQ(run("SEND", "TEXT BINARY"), 22);
  EXPECT_EQ(t_->textMode, 0);
  EXPECT_EQ(t_->sendActive, 0);
  EXPECT_EQ(t_->responseStarted, 0);
  state.httpMode = 0;
  EXPECT_EQ(run("VAR", "TYPE text/plain NAME x"), 22);
  EXPECT_EQ(run("SEND", "TYPE text/plain"), 22);
}

// A status line needs an upper-case "HTTP/" version, a three-digit code and reason text, and no CR
// or LF. Leading blanks are dropped but inner blanks are kept. The stored line is cut to 100
// characters: 13 + 137 = 150 in, 100 kept.
TEST_F(DataCommandTest, ResponseValues) {
  struct Case {
    const char *operands;
    int expected;
    const char *stored; // the status line afterwards (null: none)
  };
  const std::string long150 = "HTTP/1.0 200 " + std::string(137, 'x');
  const std::string cut100 = long150.substr(0, 100);
  const Case cases[] = {
      {"HTTP/1.0 200", 23, nullptr},
      {"http/1.0 200 OK", 23, nullptr},
      {"HTTP/1.0 20 OK", 23, nullptr},
      {"HTTP/1.0 2000 OK", 23, nullptr},
      {"HTTP/1.0 404 Not\r\nSet-Cookie: a=b", 23, nullptr},
      {"  HTTP/1.0   404 Not found", 0, "HTTP/1.0   404 Not found"},
      {"HTTP/1.1 201 Made", 0, "HTTP/1.1 201 Made"},
      {long150.c_str(), 0, cut100.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operands);
    t_->statusLine.clear();
    EXPECT_EQ(run("RESPONSE", c.operands), c.expected);
    if (c.stored == nullptr) {
      EXPECT_TRUE(t_->statusLine.empty());
    } else {
      EXPECT_EQ(t_->statusLine, c.stored);
    }
  }
  // On gopher a valid line returns 0 but is not stored, and a bad one is still refused.
  state.httpMode = 0;
  t_->statusLine.clear();
  EXPECT_EQ(run("RESPONSE", "HTTP/1.0 404 Not found"), 0);
  EXPECT_TRUE(t_->statusLine.empty());
  EXPECT_EQ(run("RESPONSE", "HTTP/1.0 404"), 23);
}

// Lines that start with a tab continue the previous header line. DROP matches names in any case,
// and also removes continuation lines, as X-Long's removal shows. A second DROP of a name already
// gone gives 25. NOAUTO, here in lower case, suppresses the Server and Content-Type lines, so only
// the status line and X-Last remain.
TEST_F(DataCommandTest, HeaderAddDropAndNoauto) {
  struct Step {
    const char *operands;
    int expected;
  };
  const Step steps[] = {
      {"", 21},
      {"FOO x", 22},
      {"ADD   ", 23},
      {"ADD Set-Cookie: a=b", 0},
      {"ADD X-Long: 1", 0},
      {"ADD \tcontinued", 0},
      {"ADD \tand again", 0},
      {"ADD X-Last:  keep  blanks ", 0},
      {"ADD X-Bad: a\r\nInjected: yes", 23},
      {"DROP set-cookie:", 0},
      {"DROP Set-Cookie:", 25},
      {"DROP X-Name", 23},
      {"DROP X-Name: extra", 24},
      {"DROP x-long:", 0},
      {"noauto", 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.operands);
    EXPECT_EQ(run("HEADER", s.operands), s.expected);
  }
  EXPECT_EQ(t_->noAutoHeader, 1);
  client("\r\n");
  // A refused VAR does not start the response.
  EXPECT_EQ(run("VAR", "NAME v"), 42);
  EXPECT_EQ(run("STRING", "x"), 0);
  EXPECT_EQ(received(), "HTTP/1.0 200 OK\r\nX-Last:  keep  blanks \r\n\r\n"
                        "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
                        "<html><head><title>Server response</title></head>\r\n"
                        "<body><h2>Server response</h2><hr><p><pre>\r\nx\r\n"
                        "</pre><hr></body></html>\r\n");
}

// On gopher, HEADER still checks its operands but records no lines.
TEST_F(DataCommandTest, HeaderOnGopherChecksButRecordsNothing) {
  state.httpMode = 0;
  EXPECT_EQ(run("HEADER", "ADD X-A: 1"), 0);
  EXPECT_TRUE(t_->addedLines.empty());
  EXPECT_EQ(run("HEADER", "DROP X-A:"), 0);
  EXPECT_EQ(run("HEADER", "DROP X-A"), 23);
  EXPECT_EQ(run("HEADER", "ADD"), 23);
}

// APPEND adds the body after the old text. A second read of the body is refused with 53. READ
// HEADER without APPEND replaces the file with the header lines, without the blank line that ends
// them.
TEST_F(DataCommandTest, ReadBodyIntoFile) {
  const std::string out = path("log.txt");
  std::ofstream(out) << "old;";
  client("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=b&c");
  EXPECT_EQ(run("READ", "FILE APPEND NAME " + out), 0);
  EXPECT_EQ(slurp(out), "old;a=b&c");
  EXPECT_EQ(run("READ", "BODY FILE NAME " + out), 53);
  EXPECT_EQ(run("READ", "HEADER FILE NAME " + out), 0);
  EXPECT_EQ(slurp(out), "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n");
}

// A 5000-byte body is written in full to the file.
TEST_F(DataCommandTest, ReadLargeBodyInBlocks) {
  std::string body;
  for (int i = 0; i < 5000; ++i)
    body += static_cast<char>('a' + i % 26);
  client("Content-Length: 5000\r\n\r\n" + body);
  const std::string out = path("big.bin");
  EXPECT_EQ(run("READ", "FILE NAME " + out), 0);
  EXPECT_EQ(slurp(out), body);
}

// A missing Content-Length gives 50, and one that is not a plain number in range gives 51. A
// length over limitBody (50000) halts the transaction with -4 and records a limit value of 50. No
// output file is created in any case.
TEST_F(DataCommandTest, ReadContentLengthChecks) {
  struct Case {
    const char *header;
    int expected;
  };
  const Case cases[] = {
      {"", 50},
      {"Content-Length: abc\r\n", 51},
      {"Content-Length: -1\r\n", 51},
      {"Content-Length: 1e9\r\n", 51},
      {"Content-Length: 99999999999\r\n", 51},
      {"Content-Length: 60000\r\n", -4},
      {"Content-Length: 999999999\r\n", -4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    TearDown();
    SetUp();
    settings.limitBody = 50000;
    client(std::string(c.header) + "\r\n");
    EXPECT_EQ(run("READ", "FILE NAME " + path("out")), c.expected);
    EXPECT_FALSE(fs::exists(path("out")));
    if (c.expected == -4) {
      EXPECT_EQ(t_->haltRequested, 1);
      EXPECT_EQ(t_->limitKind, -4);
      EXPECT_EQ(t_->limitValue, 50);
    } else {
      EXPECT_EQ(t_->bodyRead, 0); // a later READ BODY may try again
    }
  }
}

// The client closes after 3 of 10 bytes, so READ fails with -6. The body counts as read, so it is
// not tried again.
TEST_F(DataCommandTest, ReadShortBodyFails) {
  client("Content-Length: 10\r\n\r\nabc");
  shutdown(sv_[1], SHUT_WR);
  EXPECT_EQ(run("READ", "FILE NAME " + path("out")), -6);
  EXPECT_EQ(t_->bodyRead, 1);
}

// Each refusal comes before the request header is read.
TEST_F(DataCommandTest, ReadKeywordRefusals) {
  struct Case {
    const char *operands;
    int expected;
  };
  const Case cases[] = {
      {"APPEND FILE NAME x", 22},
      {"FILE VAR x", 22},
      {"NAME x", 22},
      {"BODY HEADER VAR x", 22},
      {"", 22},
      {"FOO VAR x", 22},
      {"VAR   ", 23},
      {"FILE NAME ../x", 23},
      {"FILE NAME a/..\\x", 23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operands);
    EXPECT_EQ(run("READ", c.operands), c.expected);
  }
  EXPECT_EQ(t_->headerRead, 0);
}

// Without a full request, or on gopher, READ returns 0 and writes no file.
TEST_F(DataCommandTest, ReadWithoutHeaderDoesNothing) {
  t_->fullRequest = 0;
  EXPECT_EQ(run("READ", "FILE NAME " + path("out")), 0);
  EXPECT_FALSE(fs::exists(path("out")));
  state.httpMode = 0;
  t_->fullRequest = 1;
  EXPECT_EQ(run("READ", "FILE NAME " + path("out")), 0);
  EXPECT_FALSE(fs::exists(path("out")));
}

} // namespace
