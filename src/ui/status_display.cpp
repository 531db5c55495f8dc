/*
 * Draws the control window's status display: a clients bar over a peak strip near the top, then up
 * to three text lines below it. takeStatusSnapshot copies the counters under stateLock, and
 * buildStatusTexts turns the snapshot into a left and right part for each line. drawStatus clears
 * the area, draws the bar and then the lines downwards; only the first line carries the coloured
 * suffix. Drawing stops early where the window is too small.
 */
#include "ui/status_display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/statistics.h"
#include "core/helpers.h"
#include "core/server_state.h"

namespace {

// The bar's geometry: it starts 9 pels from the left, leaves 9 on the right, and its
// bottom line lies 19 pels below the top.
constexpr int kBarMargin = 18;
constexpr int kBarTop = 19;
// Below a bar length of 50 pels or a bar bottom of 8, only the background is painted.
constexpr int kLeastBarLength = 50;
constexpr int kLeastBarBottom = 8;
constexpr size_t kPart = kStatusPartSize;

// A bar length: `part` of `whole` over `length` pels. 64-bit, so that a large client
// limit on a wide window cannot overflow; never wider than `clip` (beyond it nothing
// shows anyway).
int barLength(int length, long part, long whole, int clip) noexcept {
  // A zero or negative whole is treated as 1; for example, length 200, part 45 and whole 50 give
  // 180.
  if (whole <= 0)
    whole = 1;
  if (part <= 0)
    return 0;
  long long n = static_cast<long long>(length) * part / whole;
  return static_cast<int>(std::min<long long>(n, clip));
}

void fill(Canvas &canvas, uint32_t colour, int x1, int y1, int x2, int y2) noexcept {
  canvas.setColour(colour);
  canvas.move(x1, y1);
  canvas.box(x2, y2);
}

// The frame around the bar: dark at the left and top, light at the right and bottom,
// enclosing x = 9 .. W + 8, y = Y .. Y + 9.
void drawBarFrame(Canvas &canvas, int w, int y) noexcept {
  canvas.setColour(kBlack);
  canvas.move(8, y - 1);
  canvas.line(8, y + 10);
  canvas.line(w + 9, y + 10);
  canvas.setColour(kWhite);
  canvas.line(w + 9, y - 1);
  canvas.line(8, y - 1);
}

// The peak strip (the lower half of the bar) and the clients bar drawn over it.
void drawBars(Canvas &canvas, const StatusLayout &layout, const StatusSnapshot &s, int w,
              int y) noexcept {
  // The peak strip is purple whenever errors were recorded, else grey. It covers only the lower
  // five rows, and the clients bar is drawn after it, covering it where both reach.
  int peakLength = barLength(w, s.peakClients, s.limitClients, layout.clientWidth);
  if (peakLength > 0)
    fill(canvas, s.errors > 0 ? kErrorPurple : kPeakGrey, 9, y, peakLength + 8, y + 4);

  int length = barLength(w, s.clients, s.limitClients, layout.clientWidth);
  if (length <= 0)
    return;
  // limitWarning is a percentage of the bar. With W 200, warning 80, limit 50 and 45 clients,
  // green runs from 9 to 168, red from 169 to 188, and the black end line sits at 189.
  int warnLength = barLength(w, s.limitWarning, 100, layout.clientWidth);
  if (length <= warnLength) {
    fill(canvas, kClientsGreen, 9, y, length + 8, y + 9);
  } else {
    fill(canvas, kClientsGreen, 9, y, warnLength + 8, y + 9);
    fill(canvas, kWarningRed, warnLength + 9, y, length + 8, y + 9);
  }
  canvas.setColour(kBlack);
  canvas.move(length + 9, y);
  canvas.line(length + 9, y + 9);
}

// One text line by the shared rule: the left part when it fits in `w`, the suffix
// drawn again over its own place in `suffixColour` (when that is not navy), the right
// part right-aligned when it fits beside the left part. True when anything was drawn.
bool drawTextLine(Canvas &canvas, const StatusLayout &layout, int w, int y, const char *left,
                  const char *right, const char *suffix, uint32_t colour) noexcept {
  const int baseline = y + layout.maxDescender;
  const int leftWidth = canvas.textWidth(left);
  const int rightWidth = canvas.textWidth(right);
  bool drawn = false;
  // A part that does not fit is skipped rather than cut. The right part needs strictly more room
  // than its width, and since it starts with spaces it keeps a gap from the left part.
  if (leftWidth <= w) {
    canvas.setColour(kTextNavy);
    canvas.text(9, baseline, left);
    if (suffix[0] != '\0' && colour != kTextNavy) {
      canvas.setColour(colour);
      canvas.text(9 + leftWidth - canvas.textWidth(suffix), baseline, suffix);
    }
    drawn = true;
  }
  if (w - leftWidth > rightWidth) {
    canvas.setColour(kTextNavy);
    canvas.text(layout.clientWidth - rightWidth - 9, baseline, right);
    drawn = true;
  }
  return drawn;
}

} // namespace

StatusSnapshot takeStatusSnapshot() noexcept {
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    const StatisticsCounters &c = state.counters;
    s.clients = c.clients;
    s.peakClients = c.peakClients;
    s.errors = c.errors;
    s.limits = c.limits;
    // Transactions are counted since the last reset.
    s.transactions = static_cast<long>(c.transactions) - c.transactionsAtReset;
    const ByteTotal::Parts sent = c.bytesSent.parts();
    const ByteTotal::Parts read = c.bytesRead.parts();
    s.sentMillions = sent.millions;
    s.sentUnits = sent.units;
    s.readMillions = read.millions;
    s.readUnits = read.units;
    s.lastIdle = c.lastIdle;
    s.lastStart = c.lastStart;
    s.lastReset = c.lastReset;
    // The mean covers at most responseOver of the recorded responses; with none, it stays unset
    // and the suffix ignores it.
    s.responsesCovered = std::min(c.responseCount, static_cast<int32_t>(settings.responseOver));
    if (s.responsesCovered >= 1)
      s.meanResponseMs =
          ringAverage(c.responseTimes, c.responseCount, c.responseIndex, s.responsesCovered);
    s.limitClients = settings.limitClients;
  }
  // These settings and flags are read after the lock is released.
  s.limitWarning = settings.limitWarning;
  s.responseGoal = settings.responseGoal;
  s.responseGoalShow = settings.responseGoalShow != 0;
  s.archiveRunning = state.archiveRunning != 0;
  s.waitingForTcpip = state.waitingForTcpip != 0;
  return s;
}

void statusSuffix(const StatusSnapshot &s, char *buffer, int size) noexcept {
  const size_t n = static_cast<size_t>(size);
  // Errors outrank limits, which outrank the mean response time. The mean is rounded to 10 ms,
  // e.g. 1234 becomes 1230 and 1236 becomes 1240.
  if (s.errors == 1) {
    snprintf(buffer, n, " [One error]");
  } else if (s.errors > 1) {
    snprintf(buffer, n, " [%d errors]", s.errors);
  } else if (s.limits == 1) {
    snprintf(buffer, n, " [One limit]");
  } else if (s.limits > 1) {
    snprintf(buffer, n, " [%d limits]", s.limits);
  } else if (s.responsesCovered >= 1) {
    snprintf(buffer, n, " [%ss]", formatSeconds((s.meanResponseMs + 5) / 10 * 10).c_str());
  } else {
    buffer[0] = '\0';
  }
}

uint32_t suffixColour(const StatusSnapshot &s) noexcept {
  // Errors are purple even when goal colouring is off. Otherwise, with goal 333, a mean of 500 ms
  // gives amber and 700 ms gives red.
  if (s.errors > 0)
    return kErrorPurple;
  if (!s.responseGoalShow)
    return kTextNavy;
  if (s.limits > 0)
    return kLimitBlue;
  if (s.responsesCovered < 1)
    return kTextNavy;
  if (s.meanResponseMs <= s.responseGoal)
    return kGoalGreen;
  if (s.meanResponseMs <= 2 * s.responseGoal)
    return kGoalAmber;
  return kGoalRed;
}

void transactionsLine(const StatusSnapshot &s, const char *suffix, char *left,
                      char *right) noexcept {
  // With no transactions yet, the line tells whether TCP/IP is still awaited.
  if (s.transactions == 0)
    snprintf(left, kPart, s.waitingForTcpip ? "Waiting for TCP/IP%s" : "No transactions%s", suffix);
  else if (s.transactions == 1)
    snprintf(left, kPart, "One transaction%s", suffix);
  else
    snprintf(left, kPart, "%li transactions%s", s.transactions, suffix);

  char peak[24] = "";
  // The peak is shown only when it exceeds one client; with no clients, an archive in progress
  // replaces the client count.
  if (s.peakClients > 1)
    snprintf(peak, sizeof peak, " [peak %d]", s.peakClients);
  if (s.clients == 0 && s.archiveRunning)
    snprintf(right, kPart, "   Archiving audit");
  else if (s.clients == 0)
    snprintf(right, kPart, "   No clients%s", peak);
  else if (s.clients == 1)
    snprintf(right, kPart, "   One client%s", peak);
  else
    snprintf(right, kPart, "   %li clients%s", static_cast<long>(s.clients), peak);
}

void bytesLine(const StatusSnapshot &s, char *left, char *right) noexcept {
  char words[32];
  snprintf(left, kPart, "%s sent", byteWords(s.sentMillions, s.sentUnits, words));
  snprintf(right, kPart, "   %s received", byteWords(s.readMillions, s.readUnits, words));
}

void timesLine(const StatusSnapshot &s, char *left, char *right) noexcept {
  snprintf(left, kPart, "%s last idle", formatDisplayTime(s.lastIdle).c_str());
  // Equal times mean no reset since the start, so the start time is shown.
  if (s.lastReset == s.lastStart)
    snprintf(right, kPart, "%s started", formatDisplayTime(s.lastStart).c_str());
  else
    snprintf(right, kPart, "%s reset", formatDisplayTime(s.lastReset).c_str());
}

void buildStatusTexts(const StatusSnapshot &s, StatusTexts &texts) noexcept {
  statusSuffix(s, texts.suffix, sizeof texts.suffix);
  transactionsLine(s, texts.suffix, texts.left[0], texts.right[0]);
  bytesLine(s, texts.left[1], texts.right[1]);
  timesLine(s, texts.left[2], texts.right[2]);
}

void drawStatus(Canvas &canvas, const StatusLayout &layout, const StatusSnapshot &s) noexcept {
  if (layout.hidden)
    return;
  // The whole area is cleared on every paint, so each picture is complete on its own.
  fill(canvas, layout.backgroundColour, 0, 0, layout.clientWidth - 1, layout.clientHeight - 1);
  const int w = layout.clientWidth - kBarMargin;
  const int barBottom = layout.clientHeight - kBarTop;
  if (w < kLeastBarLength || barBottom < kLeastBarBottom)
    return;
  drawBarFrame(canvas, w, barBottom);
  drawBars(canvas, layout, s, w, barBottom);

  // Lines go downwards from just below the bar. A line that draws nothing takes no room, and each
  // drawn one moves the next down by the line height plus 3.
  int y = barBottom - layout.lineHeight - 5;
  if (y < 1)
    return;
  StatusTexts texts;
  buildStatusTexts(s, texts);
  const uint32_t colour = suffixColour(s);
  for (int i = 0; i < 3; ++i) {
    // Only the transactions line gets the suffix redrawn in colour.
    const char *suffix = i == 0 ? texts.suffix : "";
    if (!drawTextLine(canvas, layout, w, y, texts.left[i], texts.right[i], suffix, colour))
      continue;
    y -= layout.lineHeight + 3;
    if (y < 1)
      return;
  }
}
