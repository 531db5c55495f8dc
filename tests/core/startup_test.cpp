/*
 * Exercises the server's start-up steps. Option words are parsed into the shared state and
 * settings, and help, version and check are found in an early scan. The tests also cover the
 * derived names and window title, and how the filter and data directory are settled against files
 * in the fixture's working directory. The last tests raise the descriptor limit. The parse and
 * derive calls write into state and settings, which persist between cases, so each case resets
 * whatever it checks. The Settling fixture runs parse, deriveStartNames and then
 * settleFilterAndDataDir, handing the parse result to the last step.
 */
#include "core/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace {

using coretest::CoreFixture;

// Puts a program name in front as argv[0], the way a real command line has it, so the option words
// start at index 1. The vector is taken by value, so the caller's list is not changed.
int parse(std::vector<const char *> words) {
  words.insert(words.begin(), "kestrum");
  return parseStartOptions(static_cast<int>(words.size()), words.data());
}

class StartOptions : public CoreFixture {};

TEST_F(StartOptions, PortAndProtocolRules) {
  struct Case {
    const char *name;
    std::vector<const char *> words;
    int rc;
    int port;
    Flag httpMode;
    Flag protocolGiven;
  };
  // Words match regardless of case ("Port", "gopher", "http"). A return of -1 marks a refused
  // word, but the fields still keep whatever the accepted words set. For example, in "HTTP then
  // GOPHER", GOPHER is refused rather than applied, so port stays 80 and httpMode 1. A PORT given
  // before a protocol is not replaced by that protocol's default (8080 with HTTP). In the last
  // case, 81 and 82 are accepted and "x" is refused: examination carries on past a refusal, the
  // later value wins, and rc is still -1.
  const Case cases[] = {
      {"no options: Gopher on 70", {}, 0, 70, 0, 0},
      {"HTTP alone", {"HTTP"}, 0, 80, 1, 1},
      {"GOPHER alone", {"gopher"}, 0, 70, 0, 1},
      {"PORT overrides a later protocol", {"Port", "8080", "HTTP"}, 0, 8080, 1, 1},
      {"GOPHER PORT 8080", {"GOPHER", "PORT", "8080"}, 0, 8080, 0, 1},
      {"PORT without protocol", {"port", "65535"}, 0, 65535, 0, 0},
      {"HTTP then GOPHER conflicts", {"HTTP", "GOPHER"}, -1, 80, 1, 1},
      {"GOPHER then HTTP conflicts", {"GOPHER", "http"}, -1, 70, 0, 1},
      {"HTTP repeated", {"HTTP", "HTTP"}, 0, 80, 1, 1},
      {"PORT 0", {"PORT", "0"}, -1, 70, 0, 0},
      {"PORT 65536", {"PORT", "65536"}, -1, 70, 0, 0},
      {"PORT word", {"PORT", "eighty"}, -1, 70, 0, 0},
      {"PORT last", {"HTTP", "PORT"}, -1, 80, 1, 1},
      {"a refused value is still consumed", {"PORT", "HTTP"}, -1, 70, 0, 0},
      {"a bad word does not stop the examination", {"BOGUS", "HTTP"}, -1, 80, 1, 1},
      {"the last accepted PORT wins", {"PORT", "81", "PORT", "x", "PORT", "82"}, -1, 82, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, a port or httpMode left by an earlier case would hide the defaults that
    // the next case expects.
    state = ServerState{};
    EXPECT_EQ(parse(c.words), c.rc);
    EXPECT_EQ(state.port, c.port);
    EXPECT_EQ(state.httpMode, c.httpMode);
    EXPECT_EQ(state.protocolGiven, c.protocolGiven);
  }
}

TEST_F(StartOptions, SwitchesAndTheirImplications) {
  struct Case {
    const char *word;
    // A pointer to member, so one loop can check each switch's own field through state.*c.flag.
    SharedFlag ServerState::*flag;
  };
  const Case cases[] = {
      {"QUIETFAIL", &ServerState::quietFail}, {"diag", &ServerState::diag},
      {"Diag2", &ServerState::diag2},         {"REUSE", &ServerState::reuse},
      {"trace", &ServerState::trace},         {"DIAGMSG", &ServerState::diagMsg},
      {"TEST", &ServerState::test},           {"console", &ServerState::console},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    state = ServerState{};
    EXPECT_EQ(parse({c.word}), 0);
    EXPECT_EQ(state.*c.flag, 1);
  }
  // DIAG2 turns on diag and trace as well. REUSE is the contrast: it sets only its own flag and
  // implies neither.
  state = ServerState{};
  ASSERT_EQ(parse({"DIAG2"}), 0);
  EXPECT_EQ(state.diag, 1);
  EXPECT_EQ(state.trace, 1);
  state = ServerState{};
  ASSERT_EQ(parse({"REUSE"}), 0);
  EXPECT_EQ(state.diag, 0);
  EXPECT_EQ(state.trace, 0);
}

TEST_F(StartOptions, NamesAreCopiedWithinTheirLimit) {
  const std::string longest(255, 'd');
  const std::string tooLong(256, 'd');
  EXPECT_EQ(parse({"DATADIR", longest.c_str(), "FILTER", "my.cmd"}), 0);
  EXPECT_EQ(settings.dataDir, longest);
  EXPECT_STREQ(settings.filter, "my.cmd");

  // The reset is needed because a dataDir left by the first parse would make the empty-string
  // checks below meaningless. A name of 256 characters is refused and leaves the field empty, and
  // so does an option given without its value.
  settings = ServerSettings{};
  EXPECT_EQ(parse({"DATADIR", tooLong.c_str()}), -1);
  EXPECT_STREQ(settings.dataDir, "");
  EXPECT_EQ(parse({"FILTER", tooLong.c_str()}), -1);
  EXPECT_STREQ(settings.filter, "");
  EXPECT_EQ(parse({"FILTER"}), -1);
  EXPECT_EQ(parse({"DATADIR"}), -1);
}

TEST_F(StartOptions, DiagTracesEachArgumentFromTheOneThatTurnsItOn) {
  EXPECT_EQ(parse({"PORT", "x", "DIAG", "PORT", "8080", "HTTP", "GOPHER", "FILTER", "f.x",
                   "nonsense", "DATADIR"}),
            -1);
  // Tracing starts with the word that turns DIAG on, so the refused "PORT x" before it writes no
  // line. After that, every word gets a line, refused ones included, each with its reason. The
  // DATADIR at the end lacks its value, which is why the whole parse returns -1.
  const std::vector<std::string> expected = {
      "Kestrum: 'DIAG' requested\n",
      "Kestrum: 'PORT' requested-- 8080\n",
      "Kestrum: 'HTTP' requested\n",
      "Kestrum: 'GOPHER' requested -- protocol conflict\n",
      "Kestrum: 'FILTER' requested -- f.x\n",
      "Kestrum: 'nonsense' requested -- ignored\n",
      "Kestrum: 'DATADIR' requested -- without directory\n",
  };
  EXPECT_EQ(coretest::diagLines, expected);
}

TEST_F(StartOptions, HelpVersionAndCheckAreFoundBeforeTheOptionsAreExamined) {
  struct Case {
    const char *name;
    std::vector<const char *> words;
    StartRequest request;
  };
  // Help and version win over CHECK whatever their order, and between help and version the first
  // one given decides. Words that are the value of FILTER or DATADIR are skipped, so "--help" here
  // is a file name and "CHECK" a directory, and the result stays serve.
  const Case cases[] = {
      {"no options", {}, StartRequest::serve},
      {"--help", {"HTTP", "--help"}, StartRequest::help},
      {"-h", {"-h"}, StartRequest::help},
      {"--version", {"PORT", "8080", "--version"}, StartRequest::version},
      {"the first of help and version decides", {"--version", "--help"}, StartRequest::version},
      {"CHECK in any case", {"HTTP", "check"}, StartRequest::check},
      {"help wins over CHECK", {"CHECK", "--help"}, StartRequest::help},
      {"an option's value is no word",
       {"FILTER", "--help", "DATADIR", "CHECK"},
       StartRequest::serve},
      {"a bad word does not hide --version", {"BOGUS", "--version"}, StartRequest::version},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its words are copied before the program name is inserted as argv[0].
    std::vector<const char *> words = c.words;
    words.insert(words.begin(), "kestrum");
    EXPECT_EQ(startRequest(static_cast<int>(words.size()), words.data()), c.request);
  }
  // CHECK is also an ordinary option to the full parse, so together with HTTP it is accepted and
  // returns 0.
  EXPECT_EQ(parse({"CHECK", "HTTP"}), 0);
}

TEST_F(StartOptions, TheFirstRefusedOptionIsNamedForTheOperator) {
  struct Case {
    const char *name;
    std::vector<const char *> words;
    const char *text;
  };
  const std::string tooLong(256, 'f');
  // Only the first refused option is named: "Bogus" but not "Other", and "PORT 0" but not "PORT
  // x". A protocol conflict names the earlier protocol in upper case even when it was typed as
  // "http".
  const Case cases[] = {
      {"all accepted", {"HTTP", "PORT", "8080"}, ""},
      {"unknown word",
       {"HTTP", "Bogus", "Other"},
       "Kestrum did not understand 'Bogus' (kestrum --help lists the option words)"},
      {"bad port",
       {"PORT", "0", "PORT", "x"},
       "Kestrum did not understand 'PORT 0': a port is a number from 1 to 65535"},
      {"port without number", {"PORT"}, "Kestrum did not understand 'PORT' without a port number"},
      {"protocol conflict",
       {"http", "gopher"},
       "Kestrum did not understand 'gopher' after 'HTTP': name one protocol only"},
      {"directory missing",
       {"DATADIR"},
       "Kestrum did not understand 'DATADIR' without a directory"},
      {"name too long",
       {"FILTER", tooLong.c_str()},
       "Kestrum did not understand 'FILTER': the name is longer than 255 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    state = ServerState{};
    settings = ServerSettings{};
    // An empty expected text marks the case where every word is accepted, so 0 is expected there
    // and -1 elsewhere.
    EXPECT_EQ(parse(c.words), c.text[0] == '\0' ? 0 : -1);
    EXPECT_STREQ(refusedOptionText(), c.text);
  }
}

TEST_F(StartOptions, DerivedNamesAndTitle) {
  struct Case {
    int port;
    Flag http;
    Flag diag;
    const char *title;
  };
  // The port appears in the title only when it differs from the protocol's default, 80 for HTTP
  // and 70 for Gopher. The version appears only when diag is set; otherwise its place leaves two
  // spaces after the name.
  const Case cases[] = {
      {80, 1, 0, "Kestrum  [HTTP]"},
      {80, 1, 1, "Kestrum 2.40 [HTTP]"},
      {8080, 1, 0, "Kestrum  [HTTP, port 8080]"},
      {80, 0, 0, "Kestrum  [Gopher, port 80]"},
      {70, 0, 0, "Kestrum  [Gopher]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    state.port = c.port;
    state.httpMode = c.http;
    state.diag = c.diag;
    deriveStartNames(0);
    buildWindowTitle();
    EXPECT_STREQ(settings.windowTitle, c.title);
  }
  // These checks see the names derived in the last loop pass, port 70: the port text, the ini
  // application name with the port as suffix, and a start stamp of 14 characters.
  EXPECT_STREQ(settings.serverPort, "70");
  EXPECT_STREQ(settings.iniApplication, "Kestrum.70");
  EXPECT_STREQ(settings.iniFileName, "Kestrum.ini");
  EXPECT_STREQ(settings.serverSoftware, "Kestrum/2.40");
  EXPECT_EQ(strlen(settings.startStamp), 14u);
}

class Settling : public CoreFixture {
protected:
  // Keeps the parse result, because settleFilterAndDataDir takes it and fails on a nonzero value;
  // FailuresNameTheirCause shows this.
  void start(std::vector<const char *> words) {
    badOptions_ = parse(std::move(words));
    deriveStartNames(0);
  }
  int badOptions_ = 0;
  // Receives the failure text from settleFilterAndDataDir; the tests stream it into assertion
  // messages.
  char failText_[300] = "";
};

// With no FILTER, the filter name is "KeFilter." plus the port. currentFilter holds its absolute
// path in the working directory. The data directory defaults to a per-protocol subdirectory of it,
// with a trailing slash.
TEST_F(Settling, DefaultFilterAndDataDirectory) {
  writeFile("KeFilter.80", "return ''\n");
  start({"HTTP"});
  ASSERT_EQ(settleFilterAndDataDir(badOptions_, failText_), 0) << failText_;
  EXPECT_STREQ(settings.filter, "KeFilter.80");
  ASSERT_NE(state.currentFilter, nullptr);
  EXPECT_EQ(*state.currentFilter, directory_ + "/KeFilter.80");
  EXPECT_EQ(std::string(settings.dataDir), directory_ + "/KeHTTP/");

  // Both objects are reset so the second start sees only the default Gopher options and none of
  // the HTTP run's values.
  state = ServerState{};
  settings = ServerSettings{};
  writeFile("KeFilter.70", "return ''\n");
  start({});
  ASSERT_EQ(settleFilterAndDataDir(badOptions_, failText_), 0) << failText_;
  EXPECT_STREQ(settings.filter, "KeFilter.70");
  EXPECT_EQ(std::string(settings.dataDir), directory_ + "/KeGopher/");
}

// "my" has no period, so the port is appended, giving "my.80". "my.cmd" is kept as given.
TEST_F(Settling, FilterNamesGetThePortOnlyWithoutAPeriod) {
  writeFile("my.80", "");
  writeFile("my.cmd", "");
  start({"HTTP", "FILTER", "my"});
  ASSERT_EQ(settleFilterAndDataDir(badOptions_, failText_), 0) << failText_;
  EXPECT_STREQ(settings.filter, "my.80");
  // Holding the shared pointer plays the part of a running transaction, which must keep the old
  // path even after a new filter replaces it.
  std::shared_ptr<const std::string> held = currentFilterPath(); // a running transaction's

  settings = ServerSettings{};
  start({"HTTP", "FILTER", "my.cmd"});
  ASSERT_EQ(settleFilterAndDataDir(badOptions_, failText_), 0) << failText_;
  EXPECT_STREQ(settings.filter, "my.cmd");
  // The new path is current; the older one stays for the transactions running it.
  ASSERT_NE(state.currentFilter, nullptr);
  EXPECT_EQ(*state.currentFilter, directory_ + "/my.cmd");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, directory_ + "/my.80");
}

TEST_F(Settling, DataDirOptionIsNormalised) {
  writeFile("KeFilter.70", "");
  // Backslashes become forward slashes and a trailing slash is added.
  start({"DATADIR", "\\srv\\web"});
  ASSERT_EQ(settleFilterAndDataDir(badOptions_, failText_), 0) << failText_;
  EXPECT_STREQ(settings.dataDir, "/srv/web/");

  // An already normal path is left unchanged. The second text has 255 characters in a 256-byte
  // buffer, so there is no room for an added slash, and the test expects it left exactly as it
  // was.
  char kept[256] = "/srv/web/";
  normaliseDataDir(kept);
  EXPECT_STREQ(kept, "/srv/web/");
  std::string full(254, 'x');
  full.insert(0, "/");
  char longest[256];
  snprintf(longest, sizeof longest, "%s", full.c_str());
  normaliseDataDir(longest);
  EXPECT_EQ(std::string(longest), full);
}

// When the default filter file is absent, settling fails and names the file. The filter setting
// stays empty and no current filter is set.
TEST_F(Settling, FailuresNameTheirCause) {
  start({});
  EXPECT_EQ(settleFilterAndDataDir(badOptions_, failText_), -1);
  EXPECT_STREQ(failText_, "Could not find the filter 'KeFilter.70'");
  EXPECT_STREQ(settings.filter, "");
  EXPECT_EQ(state.currentFilter, nullptr);

  writeFile("KeFilter.80", "");
  settings = ServerSettings{};
  // A refused option gives only a general failure text. The specific refusal goes into
  // failureAdvice, and the data directory is not settled.
  start({"HTTP", "BOGUS"});
  EXPECT_EQ(settleFilterAndDataDir(badOptions_, failText_), -1);
  EXPECT_STREQ(failText_, "Kestrum was called with an invalid parameter");
  EXPECT_STREQ(settings.dataDir, "");
  EXPECT_EQ(failureAdvice(),
            "Kestrum did not understand 'BOGUS' (kestrum --help lists the option words)");
}

TEST_F(Settling, AdviceNeverExplainsALaterFailure) {
  setFailureAdvice("first advice");
  EXPECT_EQ(failureAdvice(), "first advice");
  // Once a failure has been recorded, later advice is ignored, so the advice for the first failure
  // survives.
  state.failed = 1;
  setFailureAdvice("advice for a failure that is not reported");
  EXPECT_EQ(failureAdvice(), "first advice");
}

TEST_F(Settling, FilterMustBeAPlainFileInTheWorkingDirectory) {
  writeFile("plain.cmd", "");
  std::filesystem::create_directory("sub");
  writeFile("sub/inner.cmd", "");
  std::filesystem::create_directory("adir.cmd");
  ASSERT_EQ(mkfifo("pipe.cmd", 0600), 0);
  struct Case {
    const char *name;
    bool found;
  };
  // Only a bare name present in the working directory is found. Empty or blank names, embedded
  // spaces, separators of either kind, a drive-style colon, missing files and directories are all
  // rejected. A FIFO is accepted, so the test requires no regular file, only something that is not
  // a directory.
  const Case cases[] = {
      {"plain.cmd", true},      {"", false},
      {"   ", false},           {"pl ain.cmd", false},
      {"sub/inner.cmd", false}, {"sub\\inner.cmd", false},
      {"c:plain.cmd", false},   {"missing.cmd", false},
      {"adir.cmd", false},      {"pipe.cmd", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto path = findInWorkingDirectory(c.name);
    EXPECT_EQ(path.has_value(), c.found);
    EXPECT_EQ(fileInWorkingDirectory(c.name), c.found);
    if (path) {
      EXPECT_EQ(*path, directory_ + "/" + c.name);
    }
  }
  // A missing file cannot become the filter, and currentFilter stays null.
  EXPECT_FALSE(newFilter("missing.cmd"));
  EXPECT_EQ(state.currentFilter, nullptr);
}

TEST_F(Settling, IsDirectoryNeedsAnAbsoluteExistingDirectory) {
  std::filesystem::create_directory("dir");
  writeFile("file", "");
  struct Case {
    std::string path;
    bool result;
  };
  // The path must be absolute: "dir" exists in the working directory but is refused. A trailing
  // slash is allowed on a directory but not on a file.
  const Case cases[] = {
      {"/", true},
      {directory_, true},
      {directory_ + "/dir", true},
      {directory_ + "/dir/", true},
      {"dir", false},
      {"", false},
      {directory_ + "/file", false},
      {directory_ + "/file/", false},
      {directory_ + "/none", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isDirectory(c.path.c_str()), c.result);
  }
}

// Lowers the soft descriptor limit for one test and puts it back afterwards.
class FileHandles : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // The tests need a soft limit of up to 355, so a hard limit under 400 leaves too little
    // headroom.
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 400)
      GTEST_SKIP() << "hard descriptor limit too low";
    struct rlimit low = saved_;
    // A soft limit of 100 is far below what the tests ask for, so every raise can be seen.
    low.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void TearDown() override {
    // Restored because the limit belongs to the whole process, and later tests in the same binary
    // would otherwise run with 100 descriptors.
    setrlimit(RLIMIT_NOFILE, &saved_);
    CoreFixture::TearDown();
  }
  static rlim_t softLimit() {
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }
  struct rlimit saved_ {};
};

TEST_F(FileHandles, RaisesForTheClientsAndNeverLowers) {
  settings.limitClients = 50;
  settings.limitFiles = 5;
  ASSERT_EQ(initFileHandles(), 0);
  EXPECT_EQ(softLimit(), 305u); // (5 + 1) x 50 + 5
  EXPECT_EQ(state.maxFileHandles, 305u);

  // One file per client needs only (1 + 1) x 50 + 5 = 105, which is below 305, so the limit is not
  // lowered. Six files per client needs (6 + 1) x 50 + 5 = 355, which raises it.
  EXPECT_EQ(setFilesPerClient(1), 0);
  EXPECT_EQ(softLimit(), 305u);
  EXPECT_EQ(setFilesPerClient(6), 0);
  EXPECT_EQ(softLimit(), 355u);
  EXPECT_TRUE(coretest::failures.empty());
}

TEST_F(FileHandles, StopsAtTheHardLimit) {
  // A million clients need far more than the hard limit allows. The raise stops at the hard limit
  // and still succeeds.
  settings.limitClients = 1000000;
  ASSERT_EQ(initFileHandles(), 0);
  struct rlimit now {};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
}

TEST_F(FileHandles, RefusesBadValues) {
  ASSERT_EQ(initFileHandles(), 0);
  const rlim_t before = softLimit();
  // 0 and 101 are refused, each reported through failures with the value, and the soft limit is
  // left as it was.
  EXPECT_EQ(setFilesPerClient(0), -1);
  EXPECT_EQ(setFilesPerClient(101), -1);
  EXPECT_EQ(softLimit(), before);
  const std::vector<std::string> expected = {"Bad value to NewFilesPer: 0",
                                             "Bad value to NewFilesPer: 101"};
  EXPECT_EQ(coretest::failures, expected);
}

} // namespace
