#include "commands/extract.h"

#include <cstring>
#include <functional>
#include <string>

#include "commands/commands.h"
#include "control_fixture.h"

namespace {

class ExtractTest : public ControlFixture {
protected:
  // For an unknown name extractItem gives an empty optional. A known item can still give "", as
  // happens without a transaction.
  std::string item(const char *name) {
    const auto value = extractItem(t_, name);
    return value ? value->c_str() : "<none>";
  }
};

TEST_F(ExtractTest, EveryItemNameIsKnownInAnyCase) {
  const char *names[] = {"DIAG",
                         "DIAG2",
                         "DIAGMSG",
                         "TEST",
                         "TRACE",
                         "AUDITACCEPT",
                         "AUDITCOMPLETE",
                         "AUDITERROR",
                         "AUDITLIMIT",
                         "AUDITFAIL",
                         "AUDITGMT",
                         "AUDITINFO",
                         "AUDITSELECT",
                         "AUDITUSER",
                         "MENUBAR",
                         "SURFACE",
                         "HIDDEN",
                         "SOUNDS",
                         "SOUNDALL",
                         "FASTFILE",
                         "FASTFILTER",
                         "RESPONSEGOALSHOW",
                         "NETBUFFER",
                         "GMTSET",
                         "LIMITCLIENTS",
                         "LIMITFILES",
                         "LIMITTIMEINACTIVE",
                         "LIMITTIMETOTAL",
                         "LIMITSTARTWAIT",
                         "LIMITWARNING",
                         "LIMITBODY",
                         "LIMITHEADER",
                         "FILTER",
                         "DATADIR",
                         "SERVERPORT",
                         "SERVERSOFTWARE",
                         "SERVERPROTOCOL",
                         "SERVERADDR",
                         "CLIENTADDR",
                         "CLIENTPORT",
                         "CLIENTMETHOD",
                         "CLIENTPROTOCOL",
                         "CLIENTS",
                         "ERRORS",
                         "LIMITS",
                         "PEAKCLIENTS",
                         "TRANSACTIONS",
                         "TRANSACTION",
                         "GMTOFFSET",
                         "RESPONSEOVER",
                         "BYTESREAD",
                         "BYTESSENT",
                         "BYTESREADTOTAL",
                         "BYTESSENTTOTAL",
                         "LASTACCEPT",
                         "LASTIDLE",
                         "LASTRESET",
                         "LASTSTART",
                         "LASTSECOND",
                         "ELAPSED",
                         "RESPONSETIME",
                         "READWAITTIME",
                         "RESPONSEGOAL"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(item(name), "<none>");
    // The cast to unsigned char keeps std::tolower defined for any byte value.
    std::string lower(name);
    for (char &c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The clocks may move on between the two calls; the other values stand still.
    if (std::strcmp(name, "ELAPSED") == 0 || std::strcmp(name, "LASTSECOND") == 0)
      EXPECT_NE(item(lower.c_str()), "<none>");
    else
      EXPECT_EQ(item(lower.c_str()), item(name));
  }
  // "DIAG3" is refused even though "DIAG" and "DIAG2" exist, so names match whole and not by
  // prefix.
  EXPECT_EQ(item("NOSUCH"), "<none>");
  EXPECT_EQ(item(""), "<none>");
  EXPECT_EQ(item("DIAG3"), "<none>");
}

struct ValueCase {
  const char *name;
  // Runs just before the read to change the one global or transaction field that the row depends
  // on.
  std::function<void(TRANSDATA *)> prepare;
  const char *expected;
};

TEST_F(ExtractTest, ValuesAreWrittenByTheirRules) {
  // LIMITHEADER 1999 reads as "1" because the value is shown in thousands, truncated; the SET
  // tests store LIMITHEADER 1000000 as 1000000000. An unlimited LIMITCLIENTS of -1 shows as
  // 2147483647, and so does BYTESSENT 3000000000, past the int range. The byte totals join
  // millions and a remainder: set(2, 500000) gives 2500000 and set(1, 5) gives 1000005.
  // RESPONSEGOAL is held in thousandths, so 250 gives "0.25".
  const ValueCase cases[] = {
      {"LIMITBODY", [](TRANSDATA *) {}, "50"},
      {"LIMITHEADER", [](TRANSDATA *) { settings.limitHeader = 1999; }, "1"},
      {"LIMITCLIENTS", [](TRANSDATA *) { settings.limitClients = -1; }, "2147483647"},
      {"SERVERPROTOCOL", [](TRANSDATA *) {}, "HTTP/1.0"},
      {"SERVERPROTOCOL", [](TRANSDATA *) { state.httpMode = 0; }, "GOPHER"},
      {"GMTSET", [](TRANSDATA *) {}, "OFF"},
      {"GMTOFFSET", [](TRANSDATA *) {}, "0"},
      {"GMTOFFSET", [](TRANSDATA *) { state.gmtOffset = -3600; }, "-3600"},
      {"AUDITSELECT", [](TRANSDATA *) {}, "OFF"},
      {"AUDITINFO", [](TRANSDATA *) {}, "ON"},
      {"NETBUFFER", [](TRANSDATA *t) { t->netBuffer = 0; }, "OFF"},
      {"BYTESSENTTOTAL", [](TRANSDATA *) { state.counters.bytesSent.set(2, 500000); }, "2500000"},
      {"BYTESSENTTOTAL", [](TRANSDATA *) { state.counters.bytesSent.set(0, 999); }, "999"},
      {"BYTESREADTOTAL", [](TRANSDATA *) { state.counters.bytesRead.set(1, 5); }, "1000005"},
      {"BYTESSENT", [](TRANSDATA *t) { t->bytesSent = 3000000000u; }, "2147483647"},
      {"BYTESREAD", [](TRANSDATA *t) { t->bytesRead = 123; }, "123"},
      {"RESPONSETIME", [](TRANSDATA *) {}, "0"},
      {"RESPONSEOVER", [](TRANSDATA *) {}, "0"},
      {"TRANSACTIONS",
       [](TRANSDATA *) {
         // TRANSACTIONS counts since the last reset: 10 - 4 = 6.
         state.counters.transactions = 10;
         state.counters.transactionsAtReset = 4;
       },
       "6"},
      {"TRANSACTION", [](TRANSDATA *) {}, "7"},
      {"ERRORS", [](TRANSDATA *) { state.counters.errors = -2; }, "-2"},
      {"RESPONSEGOAL", [](TRANSDATA *) { settings.responseGoal = 250; }, "0.25"},
      {"FILTER", [](TRANSDATA *) { std::strcpy(settings.filter, "KeFilter.80"); }, "KeFilter.80"},
      {"SERVERPORT", [](TRANSDATA *) {}, "7070"},
      {"CLIENTADDR", [](TRANSDATA *) {}, "127.0.0.2"},
      {"CLIENTPORT", [](TRANSDATA *) {}, "5555"},
      {"CLIENTMETHOD", [](TRANSDATA *) {}, "GET"},
      {"CLIENTPROTOCOL", [](TRANSDATA *) {}, "HTTP/1.0"},
  };
  // Copies are taken once, before any row changes anything. bytesSent and netBuffer are also reset
  // per row, since some rows change them on t_.
  const ServerSettings defaults = settings;
  const ServerState fresh = state;
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.expected);
    settings = defaults;
    state = fresh;
    t_->bytesSent = 0;
    t_->netBuffer = 1;
    c.prepare(t_);
    EXPECT_EQ(item(c.name), c.expected);
  }
}

// Two samples, with index 2 just past them. The averages are (100 + 200) / 2 = 150 ms, shown
// "0.15", and (0 + 40) / 2 = 20 ms, shown "0.02". With responseOver 1 only the latest sample, at
// index 1, counts: "0.2" and "0.04". RESPONSEOVER shows the number of samples averaged: 2, then 1,
// and "0" with fresh state in the value table.
TEST_F(ExtractTest, ResponseAveragesCoverTheMostRecentSamples) {
  StatisticsCounters &c = state.counters;
  c.responseTimes[0] = 100;
  c.responseTimes[1] = 200;
  c.readWaitTimes[1] = 40;
  c.responseIndex = 2;
  c.responseCount = 2;
  EXPECT_EQ(item("RESPONSETIME"), "0.15");
  EXPECT_EQ(item("READWAITTIME"), "0.02");
  EXPECT_EQ(item("RESPONSEOVER"), "2");
  settings.responseOver = 1;
  EXPECT_EQ(item("RESPONSETIME"), "0.2");
  EXPECT_EQ(item("READWAITTIME"), "0.04");
  EXPECT_EQ(item("RESPONSEOVER"), "1");
}

// With a null transaction these items are still known and give "", not an absent value.
TEST_F(ExtractTest, TransactionItemsWithoutATransactionAreEmpty) {
  for (const char *name : {"SERVERADDR", "CLIENTADDR", "CLIENTPORT", "CLIENTMETHOD"}) {
    SCOPED_TRACE(name);
    const auto value = extractItem(nullptr, name);
    ASSERT_TRUE(value.has_value());
    EXPECT_STREQ(value->c_str(), "");
  }
}

struct QueryCase {
  const char *word;
  const char *operands;
  int rc;
  const char *message;
};

// 21 means no item, and blank operands count as none. 26 names the first unknown item upper-cased,
// even after a known one. 41 comes from EXTRACT outside a filter. QUERY of two known items returns
// 0.
TEST_F(ExtractTest, QueryAndExtractRefusals) {
  const QueryCase cases[] = {
      {"EXTRACT", "", 21, "No item given.  Try 'EXTRACT item [item]...'"},
      {"QUERY", "   ", 21, "No item given.  Try 'QUERY item [item]...'"},
      {"QUERY", "NOSUCH", 26, "'NOSUCH' is an unknown item for EXTRACT"},
      {"QUERY", "clients nosuch", 26, "'NOSUCH' is an unknown item for EXTRACT"},
      // Outside a running filter no variable can be set.
      {"EXTRACT", "CLIENTS", 41, "EXTRACT could not set variable \"CLIENTS\""},
  };
  for (const QueryCase &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.operands);
    // extractCommand takes a writable char buffer, so each literal is copied into one of 1001
    // bytes.
    char copy[1001];
    std::snprintf(copy, sizeof copy, "%s", c.operands);
    EXPECT_EQ(extractCommand(t_, c.word, copy), c.rc);
    EXPECT_EQ(lastError(), c.message);
  }
  char copy[] = "CLIENTS LIMITBODY";
  EXPECT_EQ(extractCommand(t_, "QUERY", copy), 0);
}

} // namespace

namespace {

// The first EXTRACT sets CLIENTADDR and CLIENTS and returns 0, kept in a. CLIENTS is then dropped.
// The second EXTRACT sets LIMITBODY, named upper-case from "limitbody", and stops at NOSUCH with
// 26. CLIENTPORT is therefore never set, so it and the dropped CLIENTS each show their own names
// in the result.
TEST_F(ExtractTest, ExtractSetsOneVariablePerItemUntilAnUnknownItem) {
  state.counters.clients = 1;
  const std::string result =
      runFilterText("extract.filter", "'EXTRACT CLIENTADDR clients'\n"
                                      "a = rc\n"
                                      "drop CLIENTS\n"
                                      "'EXTRACT limitbody NOSUCH clientport'\n"
                                      "return a rc CLIENTADDR CLIENTS LIMITBODY CLIENTPORT\n");
  EXPECT_EQ(result, "0 26 127.0.0.2 CLIENTS 50 CLIENTPORT");
  EXPECT_EQ(lastError(), "'NOSUCH' is an unknown item for EXTRACT");
}

} // namespace
