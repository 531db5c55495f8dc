// The parsing and formatting rules every command, setting and message relies on:
// words off a command line, case-blind comparison, the two number readers with their
// single bad-number value, seconds from milliseconds, the three time formats and the
// time-zone rule, a pseudo-random sequence and the response-ring average.
//
// All functions are thread safe except `setTimeZone`, which the main thread calls at
// start-up and the watchdog calls after a clock change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Returned by both number readers for any text they refuse.
inline constexpr int kBadNumber = INT32_MIN;

inline constexpr int kWordMax = 50;      // nextWord: characters per word
inline constexpr int kLongWordMax = 120; // nextLongWord: characters per word

// Takes the first word (only ' ' separates words) off `text`, in place, into `word`
// (at least 51 bytes). A longer word is cut after 50 characters; the rest stays.
void nextWord(char *text, char *word) noexcept;
// The same with at most 120 characters; `word` holds at least 121 bytes.
void nextLongWord(char *text, char *word) noexcept;

[[nodiscard]] bool isBlank(const char *text) noexcept;
[[nodiscard]] bool equalsIgnoreCase(const char *a, const char *b) noexcept;
// Upper-cases `text` in place.
void upperCase(char *text) noexcept;

// Optional sign and one to nine digits, or kBadNumber.
[[nodiscard]] int parseInteger(const char *text) noexcept;
// Optional sign, at most six digits, '.', at most three digits: thousandths, or
// kBadNumber.
[[nodiscard]] int parseThousandths(const char *text) noexcept;

// A short text made by value: the formatters below return one rather than fill a
// caller's buffer. Always ends in a NUL; `N` counts it.
template <std::size_t N> struct ShortText {
  char text[N] = {};
  [[nodiscard]] const char *c_str() const noexcept { return text; }
};

// Milliseconds as seconds with up to three decimals ("1.5", "2", "0.005", "-1.5").
[[nodiscard]] ShortText<16> formatSeconds(int ms) noexcept;

// 0 to 15 for a hexadecimal digit, 255 for any other byte.
[[nodiscard]] unsigned hexDigitValue(int c) noexcept;

// The next value 0 to n - 1 of the sequence; `seed` advances.
[[nodiscard]] unsigned nextRandom(unsigned n, unsigned &seed) noexcept;

// Appends '.' and `extension` to `name` (256 bytes) when it has no '.'.
// 0 unchanged, 1 extended, -1 too long.
int addDefaultExtension(char *name, const char *extension) noexcept;

// Mean of the `over` (at most `stored`) entries before slot `next` of a 100-slot
// ring; each entry counts at most 21,474,836.
[[nodiscard]] int ringAverage(const int32_t *ring, int stored, int next, int over) noexcept;

// Writes `value` as `width` decimal digits, zero-padded (more when it needs more, as
// "%0*d" would); returns the position after them. `out` has room for 12 bytes.
char *putDigits(char *out, int value, int width) noexcept;

// The three time formats. Each is empty when the time cannot be converted or its
// year lies outside 0 to 9999.
// "%a, %d %b %Y %H:%M:%S GMT"
[[nodiscard]] ShortText<30> formatHttpDate(time_t time) noexcept;
// Local time "%04d%02d%02d%02d%02d%02d"
[[nodiscard]] ShortText<15> formatStamp(time_t time) noexcept;
// Local time "%04d.%02d.%02d %02d:%02d:%02d"
[[nodiscard]] ShortText<20> formatDisplayTime(time_t time) noexcept;

// Reads the time zone (TZ, else /etc/localtime), sets `gmtSet` and `gmtOffset` in
// `state`, and returns the current time.
time_t setTimeZone() noexcept;
