// The response graph through a recording canvas: the bins, their colours against the
// goal, the axis and labels, the empty graph, and what a repaint clears.
#include "ui/response_graph.h"

#include <gtest/gtest.h>

#include "recording_canvas.h"

namespace {

constexpr int kWidth = 501; // 500 pels between the first and the last tick
constexpr int kHeight = 120;
constexpr uint32_t kBackground = 0xFFFFBB;

GraphFont font() {
  GraphFont f;
  f.digitWidth = RecordingCanvas::kCharWidth;
  f.digitHeight = 12;
  f.descender = 3;
  return f;
}
constexpr int kBase = 12 + 3 + 1; // the axis
constexpr int kPlot = kHeight - kBase - 1;

GraphInput inputOf(std::initializer_list<int> times, int scale = 5, int goal = 333) {
  GraphInput input;
  input.scale = scale;
  input.goal = goal;
  input.background = kBackground;
  for (int t : times)
    input.ring[input.count++] = t;
  return input;
}

TEST(ResponseGraph, BinsPerScale) {
  const int bins[] = {40, 40, 30, 40, 50, 30, 35, 40, 45, 50};
  const int widths[] = {25, 50, 100, 100, 100, 200, 200, 200, 200, 200};
  for (int scale = 1; scale <= 10; ++scale) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(graphBins(scale), bins[scale - 1]);
    EXPECT_EQ(graphBinWidth(scale), widths[scale - 1]);
    EXPECT_EQ(graphBins(scale) * graphBinWidth(scale), scale * 1000);
  }
  struct Case {
    int ms;
    int scale;
    int bin;
  };
  const Case cases[] = {{0, 5, 0},     {99, 5, 0}, {100, 5, 1}, {4999, 5, 49}, {12000, 5, 49},
                        {5000, 5, 49}, {24, 1, 0}, {25, 1, 1},  {999, 1, 39},  {-1, 5, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(graphBin(c.ms, c.scale), c.bin);
  }
}

TEST(ResponseGraph, ColoursAgainstTheGoal) {
  // Scale 5, goal 333 ms: up to 300 ms green, up to 600 ms amber, beyond dark red.
  for (int j = 0; j < 50; ++j) {
    SCOPED_TRACE(j);
    const uint32_t expected = j < 3 ? kGoalGreen : j < 6 ? kGoalAmber : kGoalRed;
    EXPECT_EQ(graphBinColour(j, 5, 333), expected);
  }
}

TEST(ResponseGraph, EmptyGraphShowsAxisLabelsAndText) {
  RecordingCanvas canvas;
  ResponseGraph graph;
  graph.paint(canvas, kWidth, kHeight, font(), inputOf({}));
  // Cleared at the first paint.
  ASSERT_FALSE(canvas.ops.empty());
  EXPECT_EQ(canvas.ops[0].kind, 'b');
  EXPECT_EQ(canvas.ops[0].colour, kBackground);
  const Op *empty = canvas.textOp("[No connections yet]");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->colour, kGraphEmpty);
  EXPECT_EQ(empty->x1, (kWidth - 20 * RecordingCanvas::kCharWidth) / 2);
  const Op *zero = canvas.textOp("0");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->x1, 0);
  const Op *full = canvas.textOp("5");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->x1, kWidth - RecordingCanvas::kCharWidth);
  ASSERT_NE(canvas.textOp("3"), nullptr);
  // The axis and 51 ticks: long at whole seconds, longest at halves.
  const std::vector<Op> lines = canvas.of('l');
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0].y1, kBase);
  EXPECT_EQ(lines[0].x2, kWidth - 1);
  EXPECT_EQ(lines[1].y2, kBase - 3 - 1); // 0 s
  EXPECT_EQ(lines[6].y2, kBase - 3 - 5); // 0.5 s
  EXPECT_EQ(lines[2].y2, kBase - 3 + 1); // 0.1 s
  EXPECT_EQ(lines[11].x1, 100);          // 1 s
  EXPECT_EQ(graph.shownCount(), 0);
}

TEST(ResponseGraph, AboveHalfScaleOnlyEvenTicks) {
  RecordingCanvas canvas;
  ResponseGraph graph;
  graph.paint(canvas, kWidth, kHeight, font(), inputOf({}, 10));
  EXPECT_EQ(canvas.of('l').size(), 1u + 51u);
}

TEST(ResponseGraph, BarsScaledToTheFullestBin) {
  RecordingCanvas canvas;
  ResponseGraph graph;
  // Two responses in bin 2 (200-300 ms), one in bin 7, one of 12 s in the last bin.
  graph.paint(canvas, kWidth, kHeight, font(), inputOf({250, 210, 750, 12000}));
  std::vector<Op> bars;
  for (const Op &op : canvas.of('b'))
    if (op.colour != kBackground)
      bars.push_back(op);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].colour, kGoalGreen);
  EXPECT_EQ(bars[0].x1, 21);
  EXPECT_EQ(bars[0].x2, 30);
  EXPECT_EQ(bars[0].y1, kBase + 1);
  EXPECT_EQ(bars[0].y2, kBase + kPlot);
  EXPECT_EQ(bars[1].colour, kGoalRed);
  EXPECT_EQ(bars[1].y2, kBase + kPlot / 2);
  EXPECT_EQ(bars[2].x2, kWidth - 1);
  EXPECT_EQ(canvas.textOp("[No connections yet]"), nullptr);
  EXPECT_EQ(graph.shownCount(), 4);
}

TEST(ResponseGraph, RepaintClearsOnlyWhatShorterBarsLeft) {
  ResponseGraph graph;
  RecordingCanvas first;
  graph.paint(first, kWidth, kHeight, font(), inputOf({250}));
  // Same scale, same count: no clearing at all.
  RecordingCanvas same;
  graph.paint(same, kWidth, kHeight, font(), inputOf({250}));
  for (const Op &op : same.of('b'))
    EXPECT_NE(op.colour, kBackground);
  // A new response: the columns above each bar are cleared, not the whole area.
  RecordingCanvas more;
  graph.paint(more, kWidth, kHeight, font(), inputOf({250, 750, 760}));
  for (const Op &op : more.of('b')) {
    if (op.colour == kBackground) {
      EXPECT_GT(op.y1, kBase);
      EXPECT_LT(op.x2 - op.x1, 20);
    }
  }
  // A reset (a click) clears everything at the next paint.
  graph.reset();
  RecordingCanvas after;
  graph.paint(after, kWidth, kHeight, font(), inputOf({250}));
  EXPECT_EQ(after.ops[0].colour, kBackground);
  EXPECT_EQ(after.ops[0].x2, kWidth - 1);
}

TEST(ResponseGraph, RefreshWaitsForIdle) {
  EXPECT_EQ(ResponseGraph::onRefresh(0, 3), ResponseGraph::Refresh::reset);
  EXPECT_EQ(ResponseGraph::onRefresh(5, 1), ResponseGraph::Refresh::none);
  EXPECT_EQ(ResponseGraph::onRefresh(5, 0), ResponseGraph::Refresh::redraw);
}

} // namespace
