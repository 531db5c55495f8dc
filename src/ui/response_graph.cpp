/*
 * Sorts up to 100 recorded response times into bins chosen by the scale. Each non-empty bin is
 * drawn as an outlined bar coloured against the goal, over an axis with ticks and second labels.
 * paint remembers the scale and count it last showed: a new scale clears the whole area, and a new
 * count clears above each bar.
 */
#include "ui/response_graph.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/server_state.h"

namespace {

// In each row bins × width equals the scale in ms, e.g. scale 7 gives 35 × 200 = 7000; no row
// exceeds 50 bins.
struct BinRule {
  int bins;  // bins across the full scale
  int width; // ms per bin
};
// Indexed by responseScale - 1.
constexpr BinRule kBinRules[10] = {{40, 25},  {40, 50},  {30, 100}, {40, 100}, {50, 100},
                                   {30, 200}, {35, 200}, {40, 200}, {45, 200}, {50, 200}};

int clampScale(int scale) noexcept {
  return std::clamp(scale, 1, 10);
}

void fill(Canvas &canvas, uint32_t colour, int x1, int y1, int x2, int y2) {
  canvas.setColour(colour);
  canvas.move(x1, y1);
  canvas.box(x2, y2);
}

void drawAxis(Canvas &canvas, int width, int base, int scale, const GraphFont &font) {
  canvas.setColour(kGraphNavy);
  canvas.move(0, base);
  canvas.line(width - 1, base);
  const int quarter = font.digitHeight / 4;
  for (int i = 0; i <= 10 * scale; ++i) {
    if (scale > 5 && i % 2 != 0)
      continue;
    // Ticks fall every 100 ms, or every 200 ms above scale 5. With width 201, scale 5 and i 7, x
    // is (1400 + 25) / 50 = 28.
    const int x = ((width - 1) * i + 5 * scale) / (10 * scale);
    int bottom = base - quarter + 1;
    // Whole-second ticks reach quarter + 1 pels below the axis, half-second ones quarter + 5, and
    // the rest quarter − 1.
    if (i % 10 == 0)
      bottom = base - quarter - 1;
    else if (i % 5 == 0)
      bottom = base - quarter - 5;
    canvas.move(x, base);
    canvas.line(x, bottom);
  }
}

void drawLabels(Canvas &canvas, int width, int scale, const GraphFont &font) {
  canvas.setColour(kGraphLabel);
  const int baseline = 1 + font.descender;
  canvas.text(0, baseline, "0");
  char text[12]; // any int
  std::snprintf(text, sizeof text, "%d", scale);
  canvas.text(width - canvas.textWidth(text), baseline, text);
  for (int k = 1; k < scale; ++k) {
    std::snprintf(text, sizeof text, "%d", k);
    const int centre = k * (width - 1) / scale;
    const int boxLeft = centre - font.digitWidth / 2;
    canvas.text(boxLeft + (font.digitWidth - canvas.textWidth(text)) / 2, baseline, text);
  }
}

} // namespace

int graphBins(int scale) noexcept {
  return kBinRules[clampScale(scale) - 1].bins;
}

int graphBinWidth(int scale) noexcept {
  return kBinRules[clampScale(scale) - 1].width;
}

int graphBin(int ms, int scale) noexcept {
  if (ms < 0)
    return -1;
  const int full = clampScale(scale) * 1000;
  const int bins = graphBins(scale);
  if (ms >= full)
    return bins - 1;
  // full / bins is the bin width, so at scale 5 a 1234 ms response goes to bin 12.
  return ms / (full / bins);
}

uint32_t graphBinColour(int j, int scale, int goal) noexcept {
  const int bins = graphBins(scale);
  // upper is the bin's end time, (j + 1) × width. With scale 5 and goal 333, bin 2 ends at 300
  // (green), bin 3 at 400 (amber) and bin 6 at 700 (red).
  const long upper = (1000L * (j + 1) * clampScale(scale) + bins / 2) / bins;
  if (upper <= goal)
    return kGoalGreen;
  if (upper <= 2L * goal)
    return kGoalAmber;
  return kGoalRed;
}

GraphInput takeGraphInput(uint32_t background) noexcept {
  GraphInput input;
  input.background = background;
  input.scale = clampScale(settings.responseScale);
  input.goal = settings.responseGoal;
  std::lock_guard<std::mutex> guard(stateLock);
  input.count = state.counters.responseCount;
  std::copy(std::begin(state.counters.responseTimes), std::end(state.counters.responseTimes),
            input.ring);
  return input;
}

ResponseGraph::Refresh ResponseGraph::onRefresh(int count, int clients) noexcept {
  if (count == 0)
    return Refresh::reset;
  return clients == 0 ? Refresh::redraw : Refresh::none;
}

void ResponseGraph::paint(Canvas &canvas, int width, int height, const GraphFont &font,
                          const GraphInput &input) noexcept {
  const int scale = clampScale(input.scale);
  if (scale != shownScale_) {
    shownScale_ = scale;
    fill(canvas, input.background, 0, 0, width - 1, height - 1);
  }
  const int base = font.digitHeight + font.digitHeight / 4 + 1;
  const int plot = height - base - 1;
  if (width <= 0 || plot <= 0)
    return;

  const int bins = graphBins(scale);
  int counts[50] = {};
  // Only the first count slots of the 100-entry ring are used until it fills, and negative times
  // are skipped.
  const int slots = std::min(input.count, 100);
  for (int i = 0; i < slots; ++i) {
    const int bin = graphBin(input.ring[i], scale);
    if (bin >= 0)
      ++counts[bin];
  }

  drawAxis(canvas, width, base, scale, font);
  drawLabels(canvas, width, scale, font);

  const int most = *std::max_element(counts, counts + bins);
  // shownCount_ is left unchanged here, so the next paint with bars compares its count with the
  // last paint that had bars.
  if (most == 0) {
    const char *empty = "[No connections yet]";
    canvas.setColour(kGraphEmpty);
    canvas.text((width - canvas.textWidth(empty)) / 2,
                base + (plot - font.digitHeight) / 2 + font.descender, empty);
    return;
  }

  const bool countChanged = input.count != shownCount_;
  shownCount_ = input.count;
  int left = 0;
  for (int j = 0; j < bins; ++j) {
    const int right = ((j + 1) * (width - 1) + bins / 2) / bins;
    int top = base;
    if (counts[j] != 0) {
      // The fullest bin reaches base + plot. The outline starts one pel left of the bar so that
      // neighbouring bars share an edge.
      top = base + plot * counts[j] / most;
      fill(canvas, graphBinColour(j, scale, input.goal), left, base + 1, right, top);
      canvas.setColour(kGraphNavy);
      const int outlineLeft = std::max(left - 1, 0);
      canvas.move(outlineLeft, base);
      canvas.line(right, base);
      canvas.line(right, top);
      canvas.line(outlineLeft, top);
      canvas.line(outlineLeft, base);
    }
    // Only when the count changed is the space above a shorter bar cleared up to the plot's top,
    // erasing what a taller earlier bar left.
    if (countChanged && top < base + plot)
      fill(canvas, input.background, left, top + 1, right, base + plot);
    left = right + 1;
  }
}
