// The status display drawn through a recording canvas: the bars' lengths and colours,
// the texts and the suffix colouring, and what a small window leaves out.
#include "ui/status_display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "ui/recording_canvas.h"

namespace {

// A window of 218 x 100 pels: the bar is 200 pels long (W) and its bottom line is at
// y = 81 (Y); lines are 12 pels high with a descender of 3.
StatusLayout layoutOf(int width = 218, int height = 100) {
  StatusLayout layout;
  layout.clientWidth = width;
  layout.clientHeight = height;
  layout.backgroundColour = 0xD0D0D0;
  layout.lineHeight = 12;
  layout.maxDescender = 3;
  return layout;
}

StatusSnapshot idle() {
  StatusSnapshot s;
  s.lastStart = s.lastReset = s.lastIdle = 795168902;
  return s;
}

TEST(StatusDisplay, BarsForSixteenOfTwentyClientsAtSeventyFivePercent) {
  StatusSnapshot s = idle();
  s.limitClients = 20;
  s.limitWarning = 75;
  s.clients = 16;
  s.peakClients = 18;
  RecordingCanvas canvas;
  drawStatus(canvas, layoutOf(), s);

  std::vector<Op> boxes = canvas.of('b');
  ASSERT_EQ(boxes.size(), 4u);
  // Background, then the peak strip (18/20 of 200: to x = 188, half height), then the
  // clients bar: green to 75 % (150 pels, x = 158), red from there to 80 % (x = 168).
  EXPECT_EQ(boxes[0].colour, 0xD0D0D0u);
  EXPECT_EQ(boxes[0].x2, 217);
  EXPECT_EQ(boxes[0].y2, 99);
  const int y = 81;
  struct Expected {
    uint32_t colour;
    int x1, y1, x2, y2;
  };
  const Expected expected[] = {{kPeakGrey, 9, y, 188, y + 4},
                               {kClientsGreen, 9, y, 158, y + 9},
                               {kWarningRed, 159, y, 168, y + 9}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Op &box = boxes[static_cast<size_t>(i) + 1];
    EXPECT_EQ(box.colour, expected[i].colour);
    EXPECT_EQ(box.x1, expected[i].x1);
    EXPECT_EQ(box.y1, expected[i].y1);
    EXPECT_EQ(box.x2, expected[i].x2);
    EXPECT_EQ(box.y2, expected[i].y2);
  }
  // The frame (black left and top, white right and bottom) and the bar's end line.
  std::vector<Op> lines = canvas.of('l');
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].colour, kBlack);
  EXPECT_EQ(lines[0].x1, 8);
  EXPECT_EQ(lines[0].y1, y - 1);
  EXPECT_EQ(lines[1].x2, 209);
  EXPECT_EQ(lines[1].y2, y + 10);
  EXPECT_EQ(lines[2].colour, kWhite);
  EXPECT_EQ(lines[3].colour, kWhite);
  EXPECT_EQ(lines[3].x2, 8);
  EXPECT_EQ(lines[4].colour, kBlack);
  EXPECT_EQ(lines[4].x1, 169);
  EXPECT_EQ(lines[4].x2, 169);
  EXPECT_EQ(lines[4].y2, y + 9);
}

TEST(StatusDisplay, BarCases) {
  struct Case {
    const char *name;
    int clients, peak, errors, limitClients;
    size_t boxes;        // including the background
    uint32_t peakColour; // of the second box, when there is one
    int lastBoxRight;    // x2 of the last box
  };
  const Case cases[] = {
      {"idle, no peak", 0, 0, 0, 20, 1, 0, 217},
      {"peak only, grey", 0, 10, 0, 20, 2, kPeakGrey, 108},
      {"peak purple after an error", 0, 10, 1, 20, 2, kErrorPurple, 108},
      {"all green at the warning level", 15, 15, 0, 20, 3, kPeakGrey, 158},
      {"beyond the limit reaches past the frame", 30, 30, 0, 20, 4, kPeakGrey, 226},
      {"a large limit does not overflow", 999999, 999999, 0, 1000000, 4, kPeakGrey, 207},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s = idle();
    s.clients = c.clients;
    s.peakClients = c.peak;
    s.errors = c.errors;
    s.limitClients = c.limitClients;
    RecordingCanvas canvas;
    drawStatus(canvas, layoutOf(), s);
    std::vector<Op> boxes = canvas.of('b');
    ASSERT_EQ(boxes.size(), c.boxes);
    if (c.boxes > 1) {
      EXPECT_EQ(boxes[1].colour, c.peakColour);
    }
    EXPECT_EQ(boxes.back().x2, c.lastBoxRight);
  }
}

TEST(StatusDisplay, SuffixTextsAndColours) {
  struct Case {
    const char *name;
    int errors, limits, responses, meanMs;
    bool goalShow;
    const char *left;    // line 1's left part
    uint32_t overColour; // the colour the suffix is drawn over in; navy: not redrawn
  };
  const Case cases[] = {
      {"nothing recorded", 0, 0, 0, 0, true, "No transactions", kTextNavy},
      {"one error, whatever goalShow says", 1, 3, 5, 100, false, "No transactions [One error]",
       kErrorPurple},
      {"errors", 4, 0, 0, 0, true, "No transactions [4 errors]", kErrorPurple},
      {"one limit, goalShow clear, stays navy", 0, 1, 0, 0, false, "No transactions [One limit]",
       kTextNavy},
      {"limits in blue", 0, 2, 3, 50, true, "No transactions [2 limits]", kLimitBlue},
      {"mean within the goal", 0, 0, 3, 333, true, "No transactions [0.33s]", kGoalGreen},
      {"mean within twice the goal", 0, 0, 3, 666, true, "No transactions [0.67s]", kGoalAmber},
      {"1234 ms against 333 is dark red", 0, 0, 1, 1234, true, "No transactions [1.23s]", kGoalRed},
      {"mean rounded to 10 ms, goal not shown", 0, 0, 1, 1995, false, "No transactions [2s]",
       kTextNavy},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s = idle();
    s.errors = c.errors;
    s.limits = c.limits;
    s.responsesCovered = c.responses;
    s.meanResponseMs = c.meanMs;
    s.responseGoal = 333;
    s.responseGoalShow = c.goalShow;
    RecordingCanvas canvas;
    drawStatus(canvas, layoutOf(400), s);
    const Op *left = canvas.textOp(c.left);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->colour, kTextNavy);
    EXPECT_EQ(left->x1, 9);
    EXPECT_EQ(left->y1, 81 - 12 - 5 + 3);

    char suffix[40];
    statusSuffix(s, suffix, sizeof suffix);
    EXPECT_STREQ(suffix, c.left + strlen("No transactions"));
    const Op *over = canvas.textOp(suffix);
    if (c.overColour == kTextNavy) {
      EXPECT_EQ(over, nullptr);
      continue;
    }
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->colour, c.overColour);
    // Drawn over its own place at the end of the left part.
    EXPECT_EQ(over->x1, 9 + 6 * static_cast<int>(strlen(c.left) - strlen(suffix)));
    EXPECT_EQ(over->y1, left->y1);
  }
}

TEST(StatusDisplay, LineTexts) {
  struct Case {
    const char *name;
    long transactions;
    int clients, peak;
    bool waiting, archiving;
    const char *left, *right;
  };
  const Case cases[] = {
      {"waiting for the network", 0, 0, 0, true, false, "Waiting for TCP/IP", "   No clients"},
      {"one of each", 1, 1, 1, false, false, "One transaction", "   One client"},
      {"peak shown above 1", 7, 0, 2, false, false, "7 transactions", "   No clients [peak 2]"},
      {"several clients", 12, 3, 5, false, false, "12 transactions", "   3 clients [peak 5]"},
      {"archiving replaces no clients", 2, 0, 0, false, true, "2 transactions",
       "   Archiving audit"},
      {"a client beats archiving", 2, 1, 3, false, true, "2 transactions",
       "   One client [peak 3]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s = idle();
    s.transactions = c.transactions;
    s.clients = c.clients;
    s.peakClients = c.peak;
    s.waitingForTcpip = c.waiting;
    s.archiveRunning = c.archiving;
    StatusTexts texts;
    buildStatusTexts(s, texts);
    EXPECT_STREQ(texts.left[0], c.left);
    EXPECT_STREQ(texts.right[0], c.right);
  }

  StatusSnapshot s = idle();
  s.sentUnits = 1;
  s.readMillions = 2;
  s.readUnits = 500000;
  StatusTexts texts;
  buildStatusTexts(s, texts);
  EXPECT_STREQ(texts.left[1], "One byte sent");
  EXPECT_STREQ(texts.right[1], "   2.50 Mbytes received");
  EXPECT_NE(strstr(texts.left[2], " last idle"), nullptr);
  EXPECT_NE(strstr(texts.right[2], " started"), nullptr);
  s.lastReset = s.lastStart + 60;
  buildStatusTexts(s, texts);
  EXPECT_NE(strstr(texts.right[2], " reset"), nullptr);
  EXPECT_EQ(strlen(texts.right[2]), strlen("1995.03.14 03:16:02 reset"));
}

// Which texts are drawn, and where, as the window narrows and shortens. At 6 pels a
// character line 1 is "No transactions" (90 pels) and "   No clients" (78), line 2
// "No bytes sent" (78) and "   No bytes received" (120), line 3 a left part of 174
// pels and a right part of 162.
TEST(StatusDisplay, SmallWindowsDropRightPartsFirst) {
  struct Case {
    const char *name;
    int width, height;
    std::vector<std::string> texts; // in drawing order
  };
  const std::string when = formatDisplayTime(795168902).c_str();
  const std::string idleText = when + " last idle";
  const std::string startText = when + " started";
  const Case cases[] = {
      {"wide: everything",
       400,
       100,
       {"No transactions", "   No clients", "No bytes sent", "   No bytes received", idleText,
        startText}},
      {"right parts of lines 2 and 3 dropped",
       216,
       100,
       {"No transactions", "   No clients", "No bytes sent", idleText}},
      {"too narrow for line 3's left part: both its parts go",
       190,
       100,
       {"No transactions", "   No clients", "No bytes sent"}},
      {"only left parts of lines 1 and 2", 118, 100, {"No transactions", "No bytes sent"}},
      {"too low for line 3",
       400,
       60,
       {"No transactions", "   No clients", "No bytes sent", "   No bytes received"}},
      {"narrowest with a bar: no text fits", 68, 100, {}},
      {"too narrow for the bar", 67, 100, {}},
      {"too low for the bar", 400, 26, {}},
      {"a bar but no room for a line", 400, 35, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCanvas canvas;
    drawStatus(canvas, layoutOf(c.width, c.height), idle());
    std::vector<std::string> drawn;
    for (const Op &op : canvas.of('t'))
      drawn.push_back(op.text);
    EXPECT_EQ(drawn, c.texts);
    if (c.width < 68 || c.height < 27) {
      EXPECT_EQ(canvas.ops.size(), 1u); // the background alone
    } else {
      EXPECT_EQ(canvas.of('l').size(), 4u); // the bar's frame
    }
  }

  // Right parts are right-aligned 9 pels from the edge; lines are 15 pels apart.
  RecordingCanvas wide;
  drawStatus(wide, layoutOf(400), idle());
  const Op *line2 = wide.textOp("No bytes sent");
  const Op *line2Right = wide.textOp("   No bytes received");
  ASSERT_NE(line2, nullptr);
  ASSERT_NE(line2Right, nullptr);
  EXPECT_EQ(line2Right->x1, 400 - 120 - 9);
  EXPECT_EQ(line2->y1, 81 - 12 - 5 + 3 - 15);
  EXPECT_EQ(line2Right->y1, line2->y1);
}

TEST(StatusDisplay, MovedUpIntoADroppedLinesPlace) {
  StatusSnapshot s = idle();
  s.transactions = 123456789; // "123456789 transactions" (132 pels) is too wide at 140
  s.peakClients = 0;
  RecordingCanvas canvas;
  drawStatus(canvas, layoutOf(140), s);
  const Op *bytes = canvas.textOp("No bytes sent");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(canvas.textOp("123456789 transactions"), nullptr);
  EXPECT_EQ(canvas.textOp("   No clients"), nullptr);
  EXPECT_EQ(bytes->y1, 81 - 12 - 5 + 3); // line 1's place
}

TEST(StatusDisplay, MinimisedDrawsNothing) {
  StatusLayout layout = layoutOf();
  layout.hidden = true;
  RecordingCanvas canvas;
  drawStatus(canvas, layout, idle());
  EXPECT_TRUE(canvas.ops.empty());
}

} // namespace
