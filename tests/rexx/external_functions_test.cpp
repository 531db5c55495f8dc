// The external functions as a filter sees them: results, and Rexx error 40 for the
// faults each function refuses.
#include <atomic>

#include "net/transaction.h"
#include "rexx/rexx_support.h"

namespace {

using rexxtest::DiagReceiver;
using rexxtest::TempDir;

// SetUp saves the global settings and state, and TearDown restores them, so changes made in a test
// stay there. TearDown also frees the header lines added with addHeader and resets the filter
// thread.
class ExternalFunctionTest : public ::testing::Test {
protected:
  void SetUp() override {
    rexxtest::prepareProcess();
    savedSettings_ = settings;
    savedState_ = state;
    std::snprintf(settings.serverSoftware, sizeof settings.serverSoftware, "Kestrum/2.40");
    std::snprintf(settings.dataDir, sizeof settings.dataDir, "/srv/kehttp/");
    t_ = rexxtest::newTransaction();
    t_->headerRead = 1; // the header below stands for the one received
    setCurrentTransaction(t_.get());
    path_ = (dir_.path() / "KeFilter.80").string();
  }
  void TearDown() override {
    freeHeaderLines(t_->headerFirst, t_->headerLast);
    resetFilterThread();
    releaseFilter();
    settings = savedSettings_;
    state = savedState_;
  }

  void addHeader(const std::string &line) {
    appendHeaderLine(t_->headerFirst, t_->headerLast,
                     newHeaderLine(line.c_str(), static_cast<int>(line.size())));
  }

  // The value of `expression` in a filter, or "E <n>" when it raised error n.
  std::string evaluate(const std::string &expression) {
    // Each evaluation writes the filter with a stamp 10 higher, so checkFilter sees a new file and
    // replaces the cached one. The counter is static and atomic, so stamps never repeat across
    // tests.
    static std::atomic<time_t> stamp{2000000};
    rexxtest::writeFilter(path_,
                          "signal on syntax\n"
                          "return " +
                              expression +
                              "\n"
                              "syntax: return 'E' rc\n",
                          stamp += 10);
    checkFilter(path_.c_str());
    std::string result;
    // A failed run turns into "run failed n", which cannot be confused with a Rexx error reported
    // as "E n".
    int rc = runFilter(path_.c_str(), nullptr, 0, result);
    return rc == 0 ? std::string(result) : "run failed " + std::to_string(rc);
  }

  TempDir dir_;
  std::string path_;
  rexxtest::Transaction t_;
  ServerSettings savedSettings_;
  ServerState savedState_;
};

struct Case {
  const char *expression;
  const char *expected;
};

// PACKUR decodes only well-formed %xx and leaves '+' and broken escapes as they are. PACK64
// returns "" for bad padding, length or characters. REQFIELD's position may carry blanks, but 0,
// two words or a 51-digit number raise error 40. A missing field or a position past the last gives
// "". EXTRACT returns an unknown item's name unchanged.
TEST_F(ExternalFunctionTest, ResultsAndRefusals) {
  addHeader("Accept: text/html");
  addHeader("Host: example");
  addHeader("accept:   image/gif");
  const Case cases[] = {
      {"DATADIR()", "/srv/kehttp/"},
      {"DATADIR(1)", "E 40"},
      {"PACKUR('a%20b%zz+c%4')", "a b%zz+c%4"},
      {"PACKUR('%41%4a%6b%')", "AJk%"},
      {"PACKUR('')", ""},
      {"PACKUR()", "E 40"},
      {"PACK64('YWJj')", "abc"},
      {"PACK64('YWI=')", "ab"},
      {"PACK64('YQ==')", "a"},
      {"PACK64('YW=j')", ""},
      {"PACK64('YWJ')", ""},
      {"PACK64('YW*j')", ""},
      {"PACK64()", "E 40"},
      {"SERVER()", "Kestrum for Linux, version 2.40"},
      {"SERVER('n')", "Kestrum for Linux, version 2.40"},
      {"SERVER('http')", "Kestrum/2.40"},
      {"SERVER('')", "E 40"},
      {"SERVER('x')", "E 40"},
      {"SERVER('h', 'n')", "E 40"},
      {"REQFIELD('Accept')", "image/gif"},
      {"REQFIELD('accept:', 2)", "image/gif"},
      {"REQFIELD('ACCEPT', ' 1  ')", "text/html"},
      {"REQFIELD('Accept', 3)", ""},
      {"REQFIELD('Missing')", ""},
      {"REQFIELD('  ')", ""},
      {"REQFIELD('Accept', 0)", "E 40"},
      {"REQFIELD('Accept', '2 3')", "E 40"},
      {"REQFIELD('Accept', copies(1, 51))", "E 40"},
      {"REQFIELD()", "E 40"},
      {"REQFIELD(, 1)", "E 40"},
      {"COMPLETED()", "0"},
      {"EXTRACT('NOSUCHITEM')", "NOSUCHITEM"},
      {"EXTRACT()", "E 40"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(evaluate(c.expression), c.expected);
  }
}

TEST_F(ExternalFunctionTest, StateAndTransactionFacts) {
  state.gmtSet = 1;
  state.gmtOffset = 3600;
  EXPECT_EQ(evaluate("GMTOFFSET()"), "3600");
  state.gmtSet = 0;
  EXPECT_EQ(evaluate("GMTOFFSET()"), "?");

  t_->completed = 1;
  EXPECT_EQ(evaluate("COMPLETED()"), "1");
  setCurrentTransaction(nullptr);
  EXPECT_EQ(evaluate("COMPLETED() SERVERNAME() CLIENTNAME() '['REQFIELD('Accept')']'"),
            "1 0.0.0.0 0.0.0.0 []");
}

// Results of 600 characters, longer than the 500 kept for a header line, come back whole from
// REQFIELD, PACKUR and EXTRACT.
TEST_F(ExternalFunctionTest, LongResultsAreWhole) {
  std::string longValue(600, 'v');
  addHeader("X-Long: " + longValue);
  EXPECT_EQ(evaluate("REQFIELD('X-Long')"), longValue);
  EXPECT_EQ(evaluate("PACKUR(copies('%41', 200))"), std::string(200, 'A'));
  EXPECT_EQ(evaluate("PACKUR(copies('ab', 300))").size(), 600u);
  // 400 characters of Base64 make 300 bytes.
  EXPECT_EQ(evaluate("PACK64(copies('YWJj', 100))"), [] {
    std::string s;
    for (int i = 0; i < 100; ++i) {
      s += "abc";
    }
    return s;
  }());
  EXPECT_EQ(evaluate("EXTRACT(copies('z', 300))"), std::string(300, 'z'));
}

// With diag and test both set, a call with the wrong number of arguments is also traced as a
// diagnostic line starting "NQ: DATADIR ".
TEST_F(ExternalFunctionTest, WrongArgumentCountIsTracedWhenTesting) {
  DiagReceiver diag;
  state.diag = 1;
  state.test = 1;
  EXPECT_EQ(evaluate("DATADIR(1)"), "E 40");
  EXPECT_TRUE(diag.waitFor("NQ: DATADIR "));
}

} // namespace
