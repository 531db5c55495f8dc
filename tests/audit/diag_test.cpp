/*
 * Checks diagPrint, which builds each thread's printed text into lines and sends each finished
 * line as one datagram to the socket named by KESTRUM_DIAG_SOCKET. The fixture binds that path as
 * the viewer in a fresh temporary directory, and received drains whatever has queued. Each print
 * runs on a new thread through onNewThread, so it starts with an empty line, and unfinished text
 * stays on the thread that printed it.
 */
#include "audit/diag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One received line: the head's length, which counts the text plus its closing NUL and is negative
// when a bell was printed, and the text itself.
struct Element {
  int32_t length;
  std::string text;
};

// Plays the viewer: binds the diagnostic socket in a temporary directory.
class DiagTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrum-diag-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/diag.sock";
    setenv("KESTRUM_DIAG_SOCKET", path_.c_str(), 1);
  }

  void TearDown() override {
    if (viewer_ >= 0)
      close(viewer_);
    unlink(path_.c_str());
    unlink((directory_ + "/plain").c_str());
    unlink((directory_ + "/link").c_str());
    rmdir(directory_.c_str());
    unsetenv("KESTRUM_DIAG_SOCKET");
  }

  // Once bound, the socket file stays at path_ even after the descriptor is closed, which the
  // failed-send test relies on.
  void startViewer() {
    viewer_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(viewer_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(viewer_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }

  // Every element sent so far (a send to a local datagram socket is complete when the
  // call returns, so nothing is waited for).
  std::vector<Element> received() {
    std::vector<Element> elements;
    char datagram[512];
    for (;;) {
      // MSG_DONTWAIT makes recv fail once nothing is queued, which ends the loop instead of
      // blocking.
      ssize_t got = recv(viewer_, datagram, sizeof datagram, MSG_DONTWAIT);
      if (got < 0)
        break;
      DiagDatagramHead head{};
      EXPECT_GE(got, static_cast<ssize_t>(sizeof head));
      memcpy(&head, datagram, sizeof head);
      size_t textBytes = static_cast<size_t>(got) - sizeof head;
      // The text bytes must equal the absolute length, e.g. "ab" plus its NUL is 3 bytes for a
      // length of -3.
      EXPECT_EQ(textBytes, static_cast<size_t>(head.length < 0 ? -head.length : head.length));
      EXPECT_EQ(datagram[got - 1], '\0');
      elements.push_back({head.length, std::string(datagram + sizeof head)});
    }
    return elements;
  }

  // Runs `work` on a thread of its own, so that it starts with an empty line.
  static void onNewThread(const std::function<void()> &work) { std::thread(work).join(); }

  std::string directory_;
  std::string path_;
  int viewer_ = -1;
};

// Tab stops fall every five columns: in "a\tb" b lands in column 5, giving 6 characters and length
// 7. A tab moves over written columns without blanking them, carriage return and backspace move
// back so later text overwrites, and a tab past column 101 fills the line to 101 characters and
// sends it.
TEST_F(DiagTest, LineRules) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<Element> elements;
  };
  const Case cases[] = {
      {"plain line", "abc\n", {{4, "abc"}}},
      {"bell negates the length", "a\ab\n", {{-3, "ab"}}},
      {"carriage return overwrites", "ab\rX\n", {{3, "Xb"}}},
      {"tab to the next stop", "a\tb\n", {{7, "a    b"}}},
      {"tab keeps written columns", "abcdefg\r\tX\n", {{8, "abcdeXg"}}},
      {"backspace", "abc\bX\n", {{4, "abX"}}},
      {"tab after a backspace at the line start", "abc\n\b\tZ\n", {{4, "abc"}, {7, "     Z"}}},
      {"form feed ends a line, vertical tab ignored", "a\vb\fc\n", {{3, "ab"}, {2, "c"}}},
      {"empty line", "\n", {{1, ""}}},
      {"tab stop capped at the line end",
       std::string(100, 'x') + "\tZ\n",
       {{102, std::string(100, 'x') + " "}, {2, "Z"}}},
  };
  startViewer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    onNewThread([&] { rc = diagPrint("%s", c.text.c_str()); });
    EXPECT_EQ(rc, static_cast<int>(c.text.size()));
    std::vector<Element> got = received();
    ASSERT_EQ(got.size(), c.elements.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].length, c.elements[i].length);
      EXPECT_EQ(got[i].text, c.elements[i].text);
    }
  }
}

// With no line end, each full 101-character line (length 102 with the NUL) goes out at once, and
// the last 48 of the 250 wait on this thread for the newline.
TEST_F(DiagTest, LongTextIsBrokenAt101AndTheRestWaitsForTheLineEnd) {
  startViewer();
  std::string text;
  for (int i = 0; i < 250; ++i)
    text += static_cast<char>('a' + i % 26);
  onNewThread([&] {
    EXPECT_EQ(diagPrint("%s", text.c_str()), 250);
    std::vector<Element> first = received();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].text, text.substr(0, 101));
    EXPECT_EQ(first[1].text, text.substr(101, 101));
    EXPECT_EQ(first[1].length, 102);
    EXPECT_TRUE(received().empty());
    diagPrint("\n");
    std::vector<Element> rest = received();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].text, text.substr(202));
  });
}

TEST_F(DiagTest, FormattedTextIsCutAt1200Characters) {
  startViewer();
  onNewThread([&] {
    // Only 1200 of the 1500 characters are taken: 11 lines of 101 make 1111, leaving 89 for the
    // newline.
    EXPECT_EQ(diagPrint("%s", std::string(1500, 'q').c_str()), 1200);
    std::vector<Element> got = received();
    ASSERT_EQ(got.size(), 11u);
    diagPrint("\n");
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, std::string(89, 'q'));
  });
}

// The inner thread's line is sent whole while the outer thread still holds "first ", which then
// ends its own line unchanged.
TEST_F(DiagTest, EachThreadBuildsItsOwnLine) {
  startViewer();
  onNewThread([&] {
    diagPrint("first ");
    onNewThread([&] { diagPrint("other\n"); });
    diagPrint("second\n");
  });
  std::vector<Element> got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "other");
  EXPECT_EQ(got[1].text, "first second");
}

// Without a viewer, or with a regular file at the path, diagPrint returns 0 and keeps nothing for
// later.
TEST_F(DiagTest, WithoutAViewerNothingIsSentOrStored) {
  onNewThread([&] {
    EXPECT_EQ(diagPrint("lost text"), 0);
    // Something at the path that is not a socket is no viewer either.
    int plain = open((directory_ + "/plain").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(plain, 0);
    close(plain);
    setenv("KESTRUM_DIAG_SOCKET", (directory_ + "/plain").c_str(), 1);
    EXPECT_EQ(diagPrint("lost too"), 0);
    setenv("KESTRUM_DIAG_SOCKET", path_.c_str(), 1);

    startViewer();
    diagPrint("kept\n");
  });
  std::vector<Element> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "kept");
}

// A symbolic link to a bound viewer counts as no viewer.
TEST_F(DiagTest, ASymbolicLinkToAViewerIsRefused) {
  startViewer();
  const std::string link = directory_ + "/link";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  setenv("KESTRUM_DIAG_SOCKET", link.c_str(), 1);
  onNewThread([&] { EXPECT_EQ(diagPrint("through the link\n"), 0); });
  EXPECT_TRUE(received().empty());

  setenv("KESTRUM_DIAG_SOCKET", path_.c_str(), 1);
  onNewThread([&] { diagPrint("direct\n"); });
  std::vector<Element> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "direct");
}

// Closing the receiver leaves the socket file, so the send fails with a negative return; the line
// stays and goes out joined with the next text once a viewer is bound again.
TEST_F(DiagTest, ALineWhoseSendFailedIsKeptForTheNextLineEnd) {
  startViewer();
  onNewThread([&] {
    close(viewer_); // the socket file stays, but nobody receives
    viewer_ = -1;
    EXPECT_LT(diagPrint("pending\n"), 0);
    unlink(path_.c_str());
    startViewer();
    diagPrint(" more\n");
  });
  std::vector<Element> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "pending more");
}

} // namespace
