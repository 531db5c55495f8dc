/*
 * Checks the statistics helpers on the shared state: byteWords wording, ByteTotal counting with
 * carry into millions and saturation, counting from several threads, the response-time ring and
 * its average, and resetCounter. The reset tests use AuditTest, so the fixed clock and port 80
 * make the lines in keaudit.80 exact, and the recording front end shows what was posted.
 */
#include "audit/statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "audit/audit_fixture.h"
#include "core/helpers.h"

namespace audit_test {
namespace {

TEST(ByteWords, WordsForPeople) {
  struct Case {
    long millions;
    long units;
    const char *words;
  };
  // Up to 999 bytes are counted plainly, then kbytes to one decimal while millions is 0, then
  // Mbytes to two decimals, rounded: 999950 gives 1000.0 kbytes and 1 million 995000 gives 2.00
  // Mbytes.
  const Case cases[] = {
      {0, 0, "No bytes"},          {0, 1, "One byte"},           {0, 2, "2 bytes"},
      {0, 999, "999 bytes"},       {0, 1000, "1.0 kbytes"},      {0, 1500, "1.5 kbytes"},
      {0, 995000, "995.0 kbytes"}, {0, 999950, "1000.0 kbytes"}, {1, 0, "1.00 Mbytes"},
      {1, 995000, "2.00 Mbytes"},  {12, 345678, "12.35 Mbytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.millions) + "/" + std::to_string(c.units));
    char buffer[32];
    EXPECT_STREQ(byteWords(c.millions, c.units, buffer), c.words);
  }
}

TEST(CountBytes, UnitsCarryIntoMillionsWhichSaturate) {
  struct Case {
    const char *name;
    int32_t millions;
    int32_t units;
    int count;
    int32_t wantMillions;
    int32_t wantUnits;
  };
  // Units carry per million: 500000 + 2147483647 is 2147 million and 983647, so millions become 5
  // + 2147 = 2152. Millions that would pass 2147483647 stop there, while the units still keep
  // their remainder.
  const Case cases[] = {
      {"carry at one million", 0, 999999, 1, 1, 0},
      {"large count", 5, 500000, 2147483647, 2152, 983647},
      {"millions saturate", 2147483646, 999999, 3000001, 2147483647, 0},
      {"saturated stays", 2147483647, 10, 1000000, 2147483647, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ByteTotal total;
    total.set(c.millions, c.units);
    countBytes(c.count, total);
    const ByteTotal::Parts parts = total.parts();
    EXPECT_EQ(parts.millions, c.wantMillions);
    EXPECT_EQ(parts.units, c.wantUnits);
  }
  char text[24];
  EXPECT_STREQ(byteTotalText(1, 0, text), "1000000");
  EXPECT_STREQ(byteTotalText(0, 42, text), "42");
}

// Sends and receives count on many threads at once without a lock: no count is lost.
TEST(CountBytes, CountsFromManyThreadsAllArrive) {
  ByteTotal total;
  std::vector<std::thread> counters;
  for (int i = 0; i < 4; ++i)
    counters.emplace_back([&total] {
      for (int n = 0; n < 25000; ++n)
        countBytes(40, total);
    });
  for (std::thread &counter : counters)
    counter.join();
  const ByteTotal::Parts parts = total.parts();
  // 4 threads of 25000 counts of 40 bytes make exactly 4 million, so no units remain.
  EXPECT_EQ(parts.millions, 4);
  EXPECT_EQ(parts.units, 0);
}

TEST(ResponseSamples, RingAndAverageCoverTheMostRecentSamples) {
  StatisticsCounters &c = state.counters;
  c = StatisticsCounters{};
  // 150 samples go into a ring of 100: the index wraps to 50, sample 150 sits in slot 49 and
  // sample 51 in slot 50, so all 50 samples of 5000 ms are overwritten and the latest 100 average
  // 10.
  for (int i = 1; i <= 150; ++i)
    recordResponseSample(c, i <= 50 ? 5000 : 10, i);
  EXPECT_EQ(c.responseIndex, 50);
  EXPECT_EQ(c.responseCount, 150);
  EXPECT_EQ(c.readWaitTimes[49], 150);
  EXPECT_EQ(c.readWaitTimes[50], 51);
  EXPECT_EQ(ringAverage(c.responseTimes, c.responseCount, c.responseIndex, 100), 10);

  ASSERT_EQ(resetCounter("RESPONSE", false), 0);
  for (int ms : {20, 30, 40})
    recordResponseSample(c, ms, 0);
  // After the reset the average covers only the three new samples: (20 + 30 + 40) / 3 = 30.
  EXPECT_EQ(ringAverage(c.responseTimes, c.responseCount, c.responseIndex, 100), 30);
  // state is shared by every test, so the counters are cleared again.
  c = StatisticsCounters{};
}

using ResetTest = AuditTest;

TEST_F(ResetTest, EachItemResetsItsGroupWithItsAuditLines) {
  ASSERT_EQ(auditOpen(), 0);
  StatisticsCounters &c = state.counters;
  c.transactions = 9;
  c.clients = 3;
  c.peakClients = 7;
  c.errors = 4;
  c.limits = 2;
  c.bytesSent.set(1, 0);
  c.bytesRead.set(0, 77);
  c.responseCount = 5;
  c.responseIndex = 5;

  // Names match without regard to case. Only the peak and bytes resets write lines here, and a
  // bytes reset with both totals already zero writes none; peak falls to the current clients, and
  // transactions keep their value while transactionsAtReset takes it.
  EXPECT_EQ(resetCounter("peak", false), 0);
  EXPECT_EQ(c.peakClients, 3);
  EXPECT_EQ(resetCounter("Bytes", false), 0);
  EXPECT_EQ(c.bytesSent.bytes() + c.bytesRead.bytes(), 0);
  EXPECT_EQ(resetCounter("BYTES", false), 0); // all zero: no line
  EXPECT_EQ(resetCounter("TRANSACTIONS", false), 0);
  EXPECT_EQ(c.transactions - c.transactionsAtReset, 0);
  EXPECT_EQ(c.transactions, 9);
  EXPECT_EQ(resetCounter("ERRORS", false), 0);
  EXPECT_EQ(resetCounter("LIMITS", false), 0);
  EXPECT_EQ(resetCounter("RESPONSE", false), 0);
  EXPECT_EQ(c.errors + c.limits + c.responseCount + c.responseIndex, 0);

  ASSERT_EQ(auditFlush(), 0);
  // The fixed clock gives 081502 on each line, after the D line that opens the file.
  EXPECT_EQ(readFile("keaudit.80"), "081502 D 9 19950314 GMT ----- Kestrum 2.40 -----\r\n"
                                    "081502 I 9 Peak clients 7\r\n"
                                    "081502 I 9 Bytes sent 1000000 received 77\r\n");
}

TEST_F(ResetTest, AllResetsEverythingAndUnknownNamesChangeNothing) {
  StatisticsCounters &c = state.counters;
  c.errors = 4;
  c.peakClients = 6;
  // An unknown name returns -1 without changing a counter or posting anything.
  EXPECT_EQ(resetCounter("NONSENSE", true), -1);
  EXPECT_EQ(c.errors, 4);
  EXPECT_TRUE(postedMessages().empty());

  c.lastReset = 0;
  c.clients = 1;
  c.transactions = 12;
  c.limits = 3;
  c.bytesRead.set(0, 10);
  c.responseCount = 8;
  // all clears every group as above and posts exactly one UM_REFRESH.
  EXPECT_EQ(resetCounter("all", true), 0);
  EXPECT_NE(c.lastReset, 0);
  EXPECT_EQ(c.errors, 0);
  EXPECT_EQ(c.limits, 0);
  EXPECT_EQ(c.peakClients, 1);
  EXPECT_EQ(c.bytesRead.bytes(), 0);
  EXPECT_EQ(c.responseCount, 0);
  EXPECT_EQ(c.transactionsAtReset, 12);
  auto messages = postedMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, UM_REFRESH);
}

} // namespace
} // namespace audit_test
