// The status display: what the control window shows of the server's activity. A bar
// measures the clients against `limitClients` (green up to `limitWarning` percent,
// red beyond), with a thin strip for the peak, and up to three lines of text: the
// transaction and client counts, the byte totals, and the last-idle and start (or
// reset) times. The console front end shows the same three lines from the same texts.
//
// The display keeps no state: `drawStatus` redraws everything from one snapshot of
// the counters, through the six primitives of `Canvas`, so that any toolkit (and the
// tests' recording canvas) can draw it.
//
// `takeStatusSnapshot` may be called from any thread (it copies under `stateLock`);
// the rest are plain functions of their arguments.
#pragma once

#include <cstdint>
#include <ctime>

// The drawing primitives the status display needs. Coordinates are pels with the
// origin at the lower-left corner of the area and y growing upwards; rectangles and
// lines include both end points.
class Canvas {
public:
  virtual ~Canvas() = default;
  virtual void setColour(uint32_t rgb) = 0;
  virtual void move(int x, int y) = 0;
  // A filled rectangle between the current position and (x, y); the position moves
  // to (x, y).
  virtual void box(int x, int y) = 0;
  // A line from the current position to (x, y); the position moves to (x, y).
  virtual void line(int x, int y) = 0;
  // The width of `text` in pels: the x of the position after its last character.
  [[nodiscard]] virtual int textWidth(const char *text) = 0;
  // Draws `text` with the start of its baseline at (x, y).
  virtual void text(int x, int y, const char *text) = 0;
};

// The display's fixed colours (0x00RRGGBB).
inline constexpr uint32_t kBlack = 0x000000;        // bar frame (left, top), bar end
inline constexpr uint32_t kWhite = 0xFFFFFF;        // bar frame (right, bottom)
inline constexpr uint32_t kPeakGrey = 0x7F7F7F;     // peak strip without errors
inline constexpr uint32_t kErrorPurple = 0x7F007F;  // peak strip and suffix with errors
inline constexpr uint32_t kClientsGreen = 0x007F00; // clients bar up to the warning level
inline constexpr uint32_t kWarningRed = 0xFF0000;   // clients bar beyond it
inline constexpr uint32_t kTextNavy = 0x00007F;     // all text
inline constexpr uint32_t kLimitBlue = 0x0000FF;    // suffix with limits
inline constexpr uint32_t kGoalGreen = 0x00A000;    // mean response within the goal
inline constexpr uint32_t kGoalAmber = 0xC0A000;    // within twice the goal
inline constexpr uint32_t kGoalRed = 0xA00000;      // beyond twice the goal

// What one drawing shows, copied at once so that bars and texts agree.
struct StatusSnapshot {
  // Counters, copied under `stateLock`.
  int32_t clients = 0;     // transactions in progress
  int32_t peakClients = 0; // highest `clients` since the peak was reset
  int32_t errors = 0;      // errors since the error count was reset
  int32_t limits = 0;      // limits exceeded since their count was reset
  long transactions = 0;   // transactions since the transaction count was reset
  int32_t sentMillions = 0;
  int32_t sentUnits = 0;
  int32_t readMillions = 0;
  int32_t readUnits = 0;
  time_t lastIdle = 0;
  time_t lastStart = 0;
  time_t lastReset = 0;
  int responsesCovered = 0; // recorded responses the mean covers (at most responseOver)
  int meanResponseMs = 0;   // their mean response time, unrounded
  int limitClients = 20;    // read with the counters

  // Settings and flags, read without the lock.
  int limitWarning = 75; // percent of the bar at which it turns red
  int responseGoal = 333;
  bool responseGoalShow = true;
  bool archiveRunning = false;
  bool waitingForTcpip = false;
};

[[nodiscard]] StatusSnapshot takeStatusSnapshot() noexcept;

// The status suffix and the two parts of each of the three lines. Line 1's left part
// ends with the suffix; line 2's and line 1's right parts start with three blanks
// (they are drawn right-aligned, and the console joins them as they are).
inline constexpr int kStatusPartSize = 80; // bytes of each part, with its NUL
struct StatusTexts {
  char suffix[40] = "";
  char left[3][kStatusPartSize] = {};
  char right[3][kStatusPartSize] = {};
};

// The status suffix: " [One error]", " [%d errors]", " [One limit]", " [%d limits]",
// " [%ss]" with the mean response time to the nearest 10 ms, or empty.
void statusSuffix(const StatusSnapshot &s, char *buffer, int size) noexcept;
// The colour the suffix is drawn over in, or kTextNavy when it is left as it is
// (no suffix, or no errors and `responseGoalShow` clear).
[[nodiscard]] uint32_t suffixColour(const StatusSnapshot &s) noexcept;
// The parts below are written into buffers of kStatusPartSize bytes.
// Line 1: "No transactions", "Waiting for TCP/IP", "One transaction" or
// "%li transactions", each with the suffix; "   No clients", "   One client" or
// "   %li clients" with " [peak %d]" when the peak is above 1, or "   Archiving audit".
void transactionsLine(const StatusSnapshot &s, const char *suffix, char *left,
                      char *right) noexcept;
// Line 2: "%s sent" and "   %s received" with the byte totals in words.
void bytesLine(const StatusSnapshot &s, char *left, char *right) noexcept;
// Line 3: "%s last idle" and "%s started" (nothing reset since the start) or "%s reset".
void timesLine(const StatusSnapshot &s, char *left, char *right) noexcept;
// All of the above.
void buildStatusTexts(const StatusSnapshot &s, StatusTexts &texts) noexcept;

// The area drawn into and the font's measures.
struct StatusLayout {
  int clientWidth = 0;                  // pels
  int clientHeight = 0;                 // pels
  uint32_t backgroundColour = 0xD0D0D0; // RGB
  int lineHeight = 0;                   // ascender + descender of the font, + 2
  int maxDescender = 0;                 // baselines sit this far above a line's bottom
  bool hidden = false;                  // the window is minimised: draw nothing
};

// Draws the whole display: the background, the bar with its frame and peak strip,
// and the three lines, dropping what does not fit (a line's right part first; a line
// whose left part does not fit is left out and the next one takes its place). An
// area under 68 x 27 pels shows only the background.
void drawStatus(Canvas &canvas, const StatusLayout &layout, const StatusSnapshot &s) noexcept;
