/*
 * Text helpers for command lines and settings: in-place word splitting, case-blind comparison and
 * upper-casing, two strict number readers that share kBadNumber, and formatters that build
 * fixed-size ShortText values by hand through putDigits and putText rather than through printf.
 * The time formats break a time_t down with the reentrant localtime_r or gmtime_r, and
 * formatHttpDate puts a per-thread two-entry cache in front of its formatter. setTimeZone is the
 * one function here that writes shared state, storing in `state` whether a zone is known and its
 * offset.
 */
#include "core/helpers.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/server_state.h"

namespace {

// Skips leading spaces, copies at most `limit` characters, drops one following space and slides
// the rest to the front of `text`, NUL included, so "  GET /x" leaves word "GET" and text "/x". A
// word cut at `limit` keeps its remainder at the front, with no space skipped.
void takeWord(char *text, char *word, int limit) noexcept {
  word[0] = '\0';
  if (text[0] == '\0')
    return;
  const char *p = text;
  while (*p == ' ')
    ++p;
  int n = 0;
  while (*p != '\0' && *p != ' ' && n < limit)
    word[n++] = *p++;
  word[n] = '\0';
  if (*p == ' ')
    ++p;
  std::memmove(text, p, std::strlen(p) + 1);
}

// Takes unsigned char so bytes above 127 reach toupper as non-negative values, which toupper
// requires.
int upper(unsigned char c) noexcept {
  return std::toupper(c);
}

} // namespace

void nextWord(char *text, char *word) noexcept {
  takeWord(text, word, kWordMax);
}

void nextLongWord(char *text, char *word) noexcept {
  takeWord(text, word, kLongWordMax);
}

bool isBlank(const char *text) noexcept {
  while (*text == ' ')
    ++text;
  return *text == '\0';
}

bool equalsIgnoreCase(const char *a, const char *b) noexcept {
  // Stops at a NUL only after both bytes matched; a shorter string fails because its NUL differs
  // from the other byte even after upper-casing.
  for (;; ++a, ++b) {
    const auto ca = static_cast<unsigned char>(*a);
    const auto cb = static_cast<unsigned char>(*b);
    if (ca != cb && upper(ca) != upper(cb))
      return false;
    if (ca == '\0')
      return true;
  }
}

void upperCase(char *text) noexcept {
  for (; *text != '\0'; ++text)
    *text = static_cast<char>(upper(static_cast<unsigned char>(*text)));
}

int parseInteger(const char *text) noexcept {
  bool negative = false;
  if (*text == '+' || *text == '-')
    negative = *text++ == '-';
  int digits = 0;
  int value = 0;
  for (; *text != '\0'; ++text, ++digits) {
    // The digits == 9 test refuses a tenth digit, so value stays at most 999,999,999 and cannot
    // overflow int.
    if (*text < '0' || *text > '9' || digits == 9)
      return kBadNumber;
    value = value * 10 + (*text - '0');
  }
  // A lone sign or empty text has no digits and is refused.
  if (digits == 0)
    return kBadNumber;
  return negative ? -value : value;
}

int parseThousandths(const char *text) noexcept {
  bool negative = false;
  if (*text == '+' || *text == '-')
    negative = *text++ == '-';
  int whole = 0;
  int decimals = 0;
  bool point = false;
  int value = 0;
  for (; *text != '\0'; ++text) {
    if (*text == '.') {
      if (point)
        return kBadNumber;
      point = true;
      continue;
    }
    if (*text < '0' || *text > '9')
      return kBadNumber;
    // Allows six whole digits and three decimals, so the largest input, 999999.999, scales to
    // 999,999,999 and still fits in int.
    if (point ? ++decimals > 3 : ++whole > 6)
      return kBadNumber;
    value = value * 10 + (*text - '0');
  }
  if (whole + decimals == 0)
    return kBadNumber;
  // Scales by the decimals not given: "1.5" reads value 15 with one decimal, times 100 gives 1500;
  // "-2" gives -2000; a lone "." was refused above.
  static constexpr int kScale[] = {1000, 100, 10, 1};
  value *= kScale[decimals];
  return negative ? -value : value;
}

ShortText<16> formatSeconds(int ms) noexcept {
  // Formatted by hand: two of these go into every C audit line.
  ShortText<16> seconds;
  char *buffer = seconds.text;
  // Widened to long before negating so INT_MIN has a representable positive magnitude.
  const long magnitude = ms < 0 ? -static_cast<long>(ms) : static_cast<long>(ms);
  char *end = buffer;
  if (ms < 0)
    *end++ = '-';
  end = std::to_chars(end, buffer + 12, magnitude / 1000).ptr;
  const long fraction = magnitude % 1000;
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  *end++ = static_cast<char>('0' + fraction / 10 % 10);
  *end++ = static_cast<char>('0' + fraction % 10);
  *end = '\0';
  // Trailing zeros and then a bare point are removed: 1500 gives "1.500" then "1.5"; 20000 ends as
  // "20"; -5 gives "-0.005".
  while (end[-1] == '0')
    *--end = '\0';
  if (end[-1] == '.')
    end[-1] = '\0';
  return seconds;
}

unsigned hexDigitValue(int c) noexcept {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  // 255 lies outside 0 to 15, so one comparison tells a caller the byte is not a hex digit.
  return 255;
}

unsigned nextRandom(unsigned n, unsigned &seed) noexcept {
  // Unsigned arithmetic wraps, so the seed advances modulo 2^32.
  seed = seed * 1664525u + 1u;
  return seed % n;
}

int addDefaultExtension(char *name, const char *extension) noexcept {
  // A '.' anywhere in `name` leaves it unchanged.
  if (std::strchr(name, '.') != nullptr)
    return 0;
  const size_t length = std::strlen(name);
  // 255 characters plus the NUL fill the 256 bytes `name` holds.
  if (length + 1 + std::strlen(extension) > 255)
    return -1;
  name[length] = '.';
  std::strcpy(name + length + 1, extension);
  return 1;
}

int ringAverage(const int32_t *ring, int stored, int next, int over) noexcept {
  if (stored <= 0)
    return 0;
  const int n = stored < over ? stored : over;
  if (n <= 0)
    return 0;
  long long sum = 0;
  int slot = next;
  for (int i = 0; i < n; ++i) {
    // Steps backwards from the slot before `next`, wrapping from 0 to 99; with next 2 and three
    // samples it reads slots 1, 0 and 99.
    slot = slot == 0 ? 99 : slot - 1;
    const int32_t value = ring[slot];
    // With this cap, 100 entries sum to at most 2,147,483,600, within int32 range.
    sum += value > 21474836 ? 21474836 : value;
  }
  return static_cast<int>(sum / n);
}

// Writes `value` as `width` decimal digits, zero-padded (more when it needs more, as
// "%0*d" would); returns the position after them.
char *putDigits(char *out, int value, int width) noexcept {
  // Negative values and values of five or more digits go through snprintf; the rest are built by
  // hand.
  if (value < 0 || value >= 10000)
    return out + std::snprintf(out, 16, "%0*d", width, value);
  char digits[4];
  int n = 0;
  // Produces digits least significant first, then writes them reversed after the padding: 7 with
  // width 2 gives "07".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i)
    *out++ = '0';
  while (n > 0)
    *out++ = digits[--n];
  return out;
}

namespace {

// Writes no NUL; callers rely on the zero-initialised ShortText buffer to end the text.
char *putText(char *out, const char *text) noexcept {
  while (*text != '\0')
    *out++ = *text++;
  return out;
}

// A broken-down time the formats can show: a year of four digits.
bool showable(const struct tm &time) noexcept {
  // tm_year counts from 1900, so this admits years 0 to 9999, whose four digits fit the buffers.
  return time.tm_year >= -1900 && time.tm_year <= 9999 - 1900;
}

// "YYYY<a>MM<a>DD<b>hh<c>mm<c>ss", where a separator of '\0' is left out.
template <std::size_t N>
ShortText<N> formatLocal(time_t time, char dateSeparator, char middle,
                         char timeSeparator) noexcept {
  // Stays all zeros, an empty text, when the conversion fails or the year cannot be shown.
  ShortText<N> text;
  struct tm local {};
  if (localtime_r(&time, &local) == nullptr || !showable(local))
    return text;
  const int fields[] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour,        local.tm_min,     local.tm_sec};
  // Separators between the six fields: two in the date, one before the time, two in the time. With
  // none the stamp is 14 digits plus NUL, 15 bytes; with all it is 19 characters plus NUL, 20
  // bytes.
  const char separators[] = {dateSeparator, dateSeparator, middle, timeSeparator, timeSeparator};
  char *out = putDigits(text.text, fields[0], 4);
  for (int i = 1; i < 6; ++i) {
    if (separators[i - 1] != '\0')
      *out++ = separators[i - 1];
    out = putDigits(out, fields[i], 2);
  }
  return text;
}

ShortText<30> formatHttpDateOnce(time_t time) noexcept {
  static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  ShortText<30> text;
  struct tm gmt {};
  if (gmtime_r(&time, &gmt) == nullptr || !showable(gmt))
    return text;
  // At most 29 characters: weekday, ", ", two-digit day, month, four-digit year, hh:mm:ss and "
  // GMT", followed by the zero-initialised NUL in byte 30.
  char *out = putText(text.text, kDays[gmt.tm_wday]);
  out = putText(out, ", ");
  out = putDigits(out, gmt.tm_mday, 2);
  *out++ = ' ';
  out = putText(out, kMonths[gmt.tm_mon]);
  *out++ = ' ';
  out = putDigits(out, gmt.tm_year + 1900, 4);
  *out++ = ' ';
  out = putDigits(out, gmt.tm_hour, 2);
  *out++ = ':';
  out = putDigits(out, gmt.tm_min, 2);
  *out++ = ':';
  out = putDigits(out, gmt.tm_sec, 2);
  putText(out, " GMT");
  return text;
}

} // namespace

ShortText<30> formatHttpDate(time_t time) noexcept {
  // A response carries the same one or two dates (now, a file's time) again and
  // again, so each thread keeps the last two it formatted.
  struct CachedDate {
    time_t time = -1;
    ShortText<30> text;
  };
  // nextSlot flips between 0 and 1, so each new time overwrites the slot written less recently; -1
  // marks an empty slot, so a time of -1 is formatted on every call.
  thread_local CachedDate cache[2];
  thread_local int nextSlot = 0;
  for (const CachedDate &entry : cache) {
    if (entry.time == time && time != -1)
      return entry.text;
  }
  CachedDate &slot = cache[nextSlot];
  nextSlot ^= 1;
  slot.time = time;
  slot.text = formatHttpDateOnce(time);
  return slot.text;
}

ShortText<15> formatStamp(time_t time) noexcept {
  return formatLocal<15>(time, '\0', '\0', '\0');
}

ShortText<20> formatDisplayTime(time_t time) noexcept {
  return formatLocal<20>(time, '.', ' ', ':');
}

time_t setTimeZone() noexcept {
  const char *tz = std::getenv("TZ");
  // A TZ that is set but blank counts as no zone; with TZ unset, a zone is known when
  // /etc/localtime exists.
  const bool known = tz != nullptr ? !isBlank(tz) : access("/etc/localtime", F_OK) == 0;
  // tzset runs before localtime_r so the conversion uses the zone just read.
  tzset();
  const time_t now = time(nullptr);
  if (!known) {
    state.gmtSet = 0;
    state.gmtOffset = 0;
    return now;
  }
  struct tm local {};
  localtime_r(&now, &local);
  state.gmtSet = 1;
  // tm_gmtoff is local time minus UTC in seconds.
  state.gmtOffset = static_cast<int>(local.tm_gmtoff);
  return now;
}
