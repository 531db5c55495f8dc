/*
 * Tests the Profile store of application and key values in an ini-style file: exact round trips
 * through escaping, query lengths and cutting, edits that leave other sections and foreign lines
 * in place, deletion, several processes writing at once, a writer killed in mid-write and a failed
 * open. The ProfileStore fixture opens Kestrum.ini in the scratch directory before each test, and
 * forked children open their own Profile on the same file.
 */
#include "core/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core_test_support.h"

namespace {

using coretest::CoreFixture;

class ProfileStore : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(profile_.open("Kestrum.ini"), 0);
  }
  std::string get(const char *application, const char *key, int size = 400) {
    char buffer[400];
    int length = profile_.query(application, key, buffer, size);
    return length == 0 ? "<none>" : std::string(buffer);
  }
  Profile profile_;
};

TEST_F(ProfileStore, ValuesRoundTripExactly) {
  const std::string values[] = {
      "plain",
      "  leading and trailing  ",
      "a=b=c",
      "back\\slash\\n",
      "two\nlines\r\n",
      "[Kestrum.80]",
      "\\",
      "x\\",
      "\xff\x01 binary",
  };
  for (const std::string &value : values) {
    SCOPED_TRACE(value);
    ASSERT_EQ(profile_.write("Kestrum.80", "Key", value.c_str()), 0);
    EXPECT_EQ(get("Kestrum.80", "Key"), value);
    EXPECT_EQ(unescapeProfileValue(escapeProfileValue(value)), value);
  }
  // The file holds one line per value.
  EXPECT_EQ(readFile("Kestrum.ini").find("two\nlines"), std::string::npos);
}

TEST_F(ProfileStore, QueryCutsToTheBufferAndReportsTheLength) {
  ASSERT_EQ(profile_.write("Kestrum.80", "WinState", "RESTORE PALEGRAY"), 0);
  char buffer[8];
  // The length counts the terminator: RESTORE PALEGRAY cut to an 8-byte buffer keeps 7 characters
  // plus the NUL, so 8 comes back; a zero-size buffer gives 0.
  EXPECT_EQ(profile_.query("Kestrum.80", "WinState", buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "RESTORE");
  EXPECT_EQ(profile_.query("Kestrum.80", "WinState", buffer, 0), 0);
  ASSERT_EQ(profile_.write("Kestrum.80", "Empty", ""), 0);
  EXPECT_EQ(profile_.query("Kestrum.80", "Empty", buffer, sizeof buffer), 1);
  EXPECT_EQ(profile_.query("Kestrum.80", "Missing", buffer, sizeof buffer), 0);
  EXPECT_EQ(profile_.query("Kestrum.81", "WinState", buffer, sizeof buffer), 0);
}

TEST_F(ProfileStore, ChangesOnlyItsOwnKeysAndKeepsForeignLines) {
  // A comment, a CRLF line, a line with no '=' and a blank line must all survive the rewrite, and
  // the CRLF value still reads as seventy.
  writeFile("Kestrum.ini", "; operator's note\n[Kestrum.70]\nSettings=seventy\r\n"
                           "odd line\n\n[Kestrum.80]\nFilter=old\n[Other]\nFilter=other\n");
  ASSERT_EQ(profile_.write("Kestrum.80", "Filter", "new"), 0);
  ASSERT_EQ(profile_.write("Kestrum.80", "DataDir", "/d/"), 0);
  ASSERT_EQ(profile_.write("Kestrum.90", "Filter", "ninety"), 0);
  EXPECT_EQ(get("Kestrum.70", "Settings"), "seventy");
  EXPECT_EQ(get("Kestrum.80", "Filter"), "new");
  EXPECT_EQ(get("Kestrum.80", "DataDir"), "/d/");
  EXPECT_EQ(get("Other", "Filter"), "other");
  EXPECT_EQ(get("Kestrum.90", "Filter"), "ninety");
  const std::string text = readFile("Kestrum.ini");
  EXPECT_NE(text.find("; operator's note\n"), std::string::npos);
  EXPECT_NE(text.find("odd line\n"), std::string::npos);
  // The replaced key keeps its place and the new key goes at the end of its own section, before
  // the next header.
  EXPECT_NE(text.find("[Kestrum.80]\nFilter=new\nDataDir=/d/\n[Other]"), std::string::npos);

  // A null value deletes only that key; removeApplication then drops the whole section and leaves
  // the others.
  ASSERT_EQ(profile_.write("Kestrum.80", "Filter", nullptr), 0);
  EXPECT_EQ(get("Kestrum.80", "Filter"), "<none>");
  EXPECT_EQ(get("Kestrum.80", "DataDir"), "/d/");
  ASSERT_EQ(profile_.removeApplication("Kestrum.80"), 0);
  EXPECT_EQ(get("Kestrum.80", "DataDir"), "<none>");
  EXPECT_EQ(get("Other", "Filter"), "other");
  EXPECT_EQ(get("Kestrum.90", "Filter"), "ninety");
}

// Writes `count` keys of its own application in a child process; the child dies
// after 30 s at most so that a stuck lock cannot hang the test.
pid_t writerProcess(const char *application, int count) {
  // The parent gets the child's pid and returns at once; only the child runs the writes below.
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  alarm(30);
  Profile own;
  int rc = own.open("Kestrum.ini");
  for (int i = 0; i < count && rc == 0; ++i) {
    std::string key = "Key" + std::to_string(i);
    std::string value = std::string(application) + " value " + std::to_string(i);
    rc = own.write(application, key.c_str(), value.c_str());
  }
  // _exit ends the child without the test framework's exit work, and the status tells the parent
  // whether every write succeeded.
  _exit(rc == 0 ? 0 : 1);
}

// Three children and the parent each write 40 keys of different applications at the same time; all
// 160 values must be there afterwards, so no write may rest on a stale copy of the file.
TEST_F(ProfileStore, ConcurrentServersLoseNothing) {
  const char *applications[] = {"Kestrum.80", "Kestrum.8080", "Kestrum.70"};
  pid_t children[3];
  for (int i = 0; i < 3; ++i)
    children[i] = writerProcess(applications[i], 40);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(profile_.write("Kestrum.1", ("Key" + std::to_string(i)).c_str(), "mine"), 0);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const char *application : applications) {
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(std::string(application) + " " + std::to_string(i));
      EXPECT_EQ(get(application, ("Key" + std::to_string(i)).c_str()),
                std::string(application) + " value " + std::to_string(i));
      EXPECT_EQ(get("Kestrum.1", ("Key" + std::to_string(i)).c_str()), "mine");
    }
  }
}

// SIGKILL cannot be caught or ignored, so the writer dies at that point with nothing cleaned up.
void killSelf() noexcept {
  raise(SIGKILL);
}

TEST_F(ProfileStore, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
  ASSERT_EQ(profile_.write("Kestrum.80", "Settings", "old"), 0);
  const std::string before = readFile("Kestrum.ini");
  pid_t child = fork();
  if (child == 0) {
    alarm(30);
    Profile dying;
    if (dying.open("Kestrum.ini") == 0) {
      dying.beforeRename = killSelf;
      (void)dying.write("Kestrum.80", "Settings", "new");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(readFile("Kestrum.ini"), before);
  EXPECT_EQ(get("Kestrum.80", "Settings"), "old");
  // The lock died with the writer: the next write goes through.
  ASSERT_EQ(profile_.write("Kestrum.80", "Settings", "next"), 0);
  EXPECT_EQ(get("Kestrum.80", "Settings"), "next");
}

TEST_F(ProfileStore, OpenFailsWhereTheFileCanNeitherBeReadNorCreated) {
  Profile other;
  // With the directory missing the file can be neither read nor created; a Profile left closed
  // answers queries with 0 and writes with -1.
  EXPECT_EQ(other.open(directory_ + "/missing/Kestrum.ini"), -1);
  EXPECT_FALSE(other.isOpen());
  char buffer[10];
  EXPECT_EQ(other.query("Kestrum.80", "Settings", buffer, sizeof buffer), 0);
  EXPECT_EQ(other.write("Kestrum.80", "Settings", "x"), -1);
}

} // namespace
