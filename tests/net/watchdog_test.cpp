/*
 * Tests of the watchdog: the tick interval it derives from the two limits, its halt decision over
 * fake times, the watch list of transactions, the fields a halt request sets, the elapsed-time
 * clock and starting and stopping the thread.
 */
#include "net/watchdog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/server_state.h"

namespace {

// A zero limit is off. Half the shorter active limit is rounded up and clamped to 1..5, so 3 gives
// 2, 1 gives 1 and 60 gives 5. With both limits off the result is 5, and the largest int gives 5
// without overflow.
TEST(WatchdogInterval, HalfTheShorterLimitBetweenOneAndFive) {
  struct Case {
    int inactive, total, tick;
  };
  for (const Case &c : {Case{60, 600, 5}, Case{3, 600, 2}, Case{1, 600, 1}, Case{0, 0, 5},
                        Case{0, 4, 2}, Case{10, 10, 5}, Case{9, 0, 5}, Case{2147483647, 0, 5}}) {
    SCOPED_TRACE(std::to_string(c.inactive) + "/" + std::to_string(c.total));
    EXPECT_EQ(watchdogInterval(c.inactive, c.total), c.tick);
  }
}

// One watched transaction seen over successive ticks: (time, bytes) and what each
// tick decides.
struct Tick {
  time_t now;
  unsigned bytes;
  int kind;
  int value;
};

struct DecisionCase {
  const char *name;
  int inactive, total;
  std::vector<Tick> ticks;
};

// A halt needs more than the limit: 61 seconds without byte change halts, 60 does not. Any change
// in the byte count moves lastActivity. In "activity restarts", bytes first change at 1050, so
// 1110 is 60 seconds on and 1111 halts with 61. The total runs from startTime. When both limits
// are exceeded, inactivity is reported. A time before the stamps counts as zero.
TEST(WatchDecision, LimitsOverFakeTime) {
  const DecisionCase cases[] = {
      {"silent connection halted after more than 60 s",
       60,
       600,
       {{1005, 0, 0, 0}, {1060, 0, 0, 0}, {1061, 0, -1, 61}}},
      {"moving bytes keep it alive, the total limit still fires",
       60,
       600,
       {{1050, 10, 0, 0},
        {1100, 20, 0, 0},
        {1160, 20, 0, 0},
        {1600, 5000, 0, 0},
        {1601, 6000, -2, 601}}},
      {"activity restarts the inactive count",
       60,
       600,
       {{1050, 10, 0, 0}, {1110, 10, 0, 0}, {1111, 10, -1, 61}}},
      {"both limits off never halt", 0, 0, {{99999, 0, 0, 0}}},
      {"only a total limit", 0, 600, {{1600, 0, 0, 0}, {1601, 0, -2, 601}}},
      {"inactive wins when both are over", 60, 60, {{1061, 0, -1, 61}}},
      {"a clock set back counts as no time", 60, 600, {{900, 0, 0, 0}}},
  };
  for (const DecisionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Value-initialised, so lastBytes starts at 0 and a first tick with bytes above 0 counts as
    // activity.
    WatchRecord record{};
    record.startTime = record.lastActivity = 1000;
    for (const Tick &tick : c.ticks) {
      SCOPED_TRACE(tick.now);
      WatchVerdict verdict = watchDecision(record, tick.now, tick.bytes, c.inactive, c.total);
      EXPECT_EQ(verdict.kind, tick.kind);
      if (tick.kind != 0) {
        EXPECT_EQ(verdict.value, tick.value);
      }
    }
  }
}

// Watching with 1 puts the transaction at the head of the list, copies bytesRead into lastBytes
// and makes it the current transaction. Watching with 0 unlinks that transaction, and a second
// removal does nothing.
TEST(WatchTransaction, RegistersAndUnregistersByNumber) {
  TRANSDATA first{};
  TRANSDATA second{};
  first.transaction = 1;
  second.transaction = 2;
  second.bytesRead = 30;
  watchTransaction(&first, 1);
  watchTransaction(&second, 1);
  EXPECT_EQ(currentTransaction(), &second);
  ASSERT_NE(state.watchList, nullptr);
  EXPECT_EQ(state.watchList->trans, &second);
  EXPECT_EQ(state.watchList->lastBytes, 30u);
  watchTransaction(&second, 0);
  ASSERT_NE(state.watchList, nullptr);
  EXPECT_EQ(state.watchList->trans, &first);
  EXPECT_EQ(state.watchList->next, nullptr);
  watchTransaction(&second, 0); // already gone: nothing happens
  watchTransaction(&first, 0);
  EXPECT_EQ(state.watchList, nullptr);
  // The current transaction is cleared so it does not leak into later tests.
  setCurrentTransaction(nullptr);
}

// haltTransaction returns the kind it was given and only records the request. Setting halted is
// left to the transaction itself.
TEST(HaltTransaction, SetsTheHaltFields) {
  TRANSDATA t{};
  EXPECT_EQ(haltTransaction(&t, -4, 50000), -4);
  EXPECT_TRUE(haltPending(&t));
  EXPECT_EQ(t.limitKind, -4);
  EXPECT_EQ(t.limitValue, 50000);
  EXPECT_EQ(t.halted, 0);       // the transaction notices it itself
  EXPECT_EQ(t.rexxHaltSent, 0); // no Response thread to signal
}

TEST(ElapsedMs, FineTimerGoingBackwardsFallsBackToCoarse) {
  TRANSDATA t{};
  t.fineTimerOn = 1;
  t.fineStart = fineTimerStart();
  t.startMs = millisecondClock();
  int first = elapsedMs(&t);
  EXPECT_GE(first, 0);
  EXPECT_EQ(t.fineTimerOn, 1);
  // The fine timer now reports less than was handed out.
  t.lastElapsedMs = first + 500000;
  EXPECT_EQ(elapsedMs(&t), first + 500000);
  EXPECT_EQ(t.fineTimerOn, 0);
  EXPECT_GE(elapsedMs(&t), first + 500000);
}

TEST(ElapsedMs, CoarseClockWrapIsHarmless) {
  TRANSDATA t{};
  // In 32-bit unsigned arithmetic, now minus start comes to 0x100 = 256 plus the time the call
  // takes. The upper bound leaves 60 s of slack for a slow run.
  t.startMs = millisecondClock() + 0xFFFFFF00u; // started 256 ms "before" a wrap
  int ms = elapsedMs(&t);
  EXPECT_GE(ms, 256);
  EXPECT_LT(ms, 256 + 60000);
}

TEST(Watchdog, StartsAndStops) {
  ASSERT_EQ(startWatchdog(), 0);
  stopWatchdog();
  // A second stop must return quietly when no watchdog thread is running.
  stopWatchdog(); // a second stop finds nothing to do
}

} // namespace
