#include "commands/file_cache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audit/diag.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/transdata.h"

namespace {

// One cache entry: a single allocation holding the record, then the selector and
// then the stored operand text, both NUL-terminated.
struct FileCacheEntry {
  FileCacheEntry *next; // older neighbour in its bucket (towards the tail)
  FileCacheEntry *prev; // neighbour towards the head
  char *key;            // the selector, stored after the record
  char *text;           // the operand text, stored after the key
  size_t capacity;      // length of the text the entry was made with
};

// Guards everything below. Never taken while `stateLock` is held (lock order:
// core/server_state.h).
std::mutex fileCacheMutex;
bool fileCacheReady = false;                            // the seed has been taken
int fileCacheCount = 0;                                 // entries, at most 100 after a store
FileCacheEntry *fileCacheHeads[kFileCacheBuckets] = {}; // newest entry of each bucket
FileCacheEntry *fileCacheTails[kFileCacheBuckets] = {}; // oldest entry of each bucket
unsigned fileCacheSeed = 0;                             // random sequence for eviction

// Takes the seed at the first cache operation. Caller holds the mutex.
void prepareCache() noexcept {
  if (fileCacheReady)
    return;
  fileCacheSeed = static_cast<unsigned>(std::time(nullptr));
  fileCacheReady = true;
}

FileCacheEntry *findEntry(const char *key) noexcept {
  for (FileCacheEntry *e = fileCacheHeads[fileCacheHash(key)]; e != nullptr; e = e->next) {
    if (std::strcmp(e->key, key) == 0)
      return e;
  }
  return nullptr;
}

void unlinkEntry(int bucket, FileCacheEntry *e) noexcept {
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    fileCacheHeads[bucket] = e->next;
  if (e->next != nullptr)
    e->next->prev = e->prev;
  else
    fileCacheTails[bucket] = e->prev;
  --fileCacheCount;
  std::free(e);
}

// Removes the oldest entry of the first non-empty bucket from a random start.
void evictOne() noexcept {
  const auto start = static_cast<int>(nextRandom(kFileCacheBuckets, fileCacheSeed));
  for (int i = 0; i < kFileCacheBuckets; ++i) {
    const int bucket = (start + i) % kFileCacheBuckets;
    if (fileCacheTails[bucket] != nullptr) {
      unlinkEntry(bucket, fileCacheTails[bucket]);
      return;
    }
  }
}

// Copies two digits (or any short field) at `text + pos` and reads it as an integer.
int field(const char *text, size_t pos, size_t length) noexcept {
  char buffer[8];
  std::memcpy(buffer, text + pos, length);
  buffer[length] = '\0';
  return parseInteger(buffer);
}

// The month of a three-letter name, by the letters that tell them apart; -1 for none.
int monthOf(const char *name) noexcept {
  switch (name[0]) {
  case 'J':
    if (name[1] == 'a')
      return 0;
    return name[2] == 'n' ? 5 : 6;
  case 'M':
    return name[2] == 'r' ? 2 : 4;
  case 'A':
    return name[1] == 'p' ? 3 : 7;
  case 'F':
    return 1;
  case 'S':
    return 8;
  case 'O':
    return 9;
  case 'N':
    return 10;
  case 'D':
    return 11;
  default:
    return -1;
  }
}

// The GMT instant of broken-down GMT fields; -1 when it is not positive.
time_t gmtInstant(std::tm &fields) noexcept {
  const time_t seconds = timegm(&fields);
  return seconds > 0 ? seconds : date_rc::kNotPositive;
}

// The day of the month in two digits at `day`, or -1 when it is not 1 to 31.
int dayOfMonth(const char *day) noexcept {
  const int value = field(day, 0, 2);
  return value >= 1 && value <= 31 ? value : -1;
}

// The checks both date forms share, in their order: the day, the year already read
// (`year` since 1900), the time "hh:mm:ss" at `clock` and the month's name at
// `month`. Returns the time in seconds since 1970 GMT or the first check's refusal.
time_t readDateFields(const char *day, int year, const char *clock, const char *month) noexcept {
  std::tm fields{};
  fields.tm_mday = dayOfMonth(day);
  if (fields.tm_mday < 0)
    return date_rc::kBadDay;
  fields.tm_year = year;
  fields.tm_hour = field(clock, 0, 2);
  if (fields.tm_hour < 0 || fields.tm_hour > 23)
    return date_rc::kBadHour;
  fields.tm_min = field(clock, 3, 2);
  if (fields.tm_min < 0 || fields.tm_min > 59)
    return date_rc::kBadMinute;
  fields.tm_sec = field(clock, 6, 2);
  if (fields.tm_sec < 0 || fields.tm_sec > 61)
    return date_rc::kBadSecond;
  fields.tm_mon = monthOf(month);
  if (fields.tm_mon < 0)
    return date_rc::kBadMonth;
  return gmtInstant(fields);
}

} // namespace

int fileCacheHash(const char *key) noexcept {
  unsigned sum = 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(key); *p != 0; ++p)
    sum += 7u * *p + 5u;
  return static_cast<int>(sum % kFileCacheBuckets);
}

bool fileCacheLookup(TRANSDATA *t, char *command) noexcept {
  command[0] = '\0';
  if (state.fastFile == 0)
    return false;
  const std::lock_guard<std::mutex> guard(fileCacheMutex);
  prepareCache();
  const FileCacheEntry *e = findEntry(t->selector.c_str());
  if (e == nullptr || e->capacity > kFileCacheReplayMax)
    return false;
  std::strcpy(command, "FILE NOCACHE ");
  std::strcat(command, e->text);
  return true;
}

bool fileCacheStore(TRANSDATA *t, const char *text) noexcept {
  const char *key = t->selector.c_str();
  const size_t keyLength = std::strlen(key);
  const size_t textLength = std::strlen(text);
  const int bucket = fileCacheHash(key);
  const std::lock_guard<std::mutex> guard(fileCacheMutex);
  prepareCache();
  if (FileCacheEntry *old = findEntry(key); old != nullptr) {
    if (old->capacity >= textLength) {
      std::memcpy(old->text, text, textLength + 1);
      return true;
    }
    unlinkEntry(bucket, old);
  }
  void *memory = std::malloc(sizeof(FileCacheEntry) + keyLength + 1 + textLength + 1);
  if (memory == nullptr)
    return false;
  auto *e = static_cast<FileCacheEntry *>(memory);
  e->key = static_cast<char *>(memory) + sizeof(FileCacheEntry);
  e->text = e->key + keyLength + 1;
  std::memcpy(e->key, key, keyLength + 1);
  std::memcpy(e->text, text, textLength + 1);
  e->capacity = textLength;
  e->prev = nullptr;
  e->next = fileCacheHeads[bucket];
  if (e->next != nullptr)
    e->next->prev = e;
  else
    fileCacheTails[bucket] = e;
  fileCacheHeads[bucket] = e;
  ++fileCacheCount;
  if (fileCacheCount > kFileCacheLimit)
    evictOne();
  if (state.diag2 != 0)
    diagPrint("File cache now %d\n", fileCacheCount);
  return true;
}

void flushFileCache() noexcept {
  const std::lock_guard<std::mutex> guard(fileCacheMutex);
  prepareCache();
  for (int bucket = 0; bucket < kFileCacheBuckets; ++bucket) {
    FileCacheEntry *e = fileCacheHeads[bucket];
    while (e != nullptr) {
      FileCacheEntry *next = e->next;
      std::free(e);
      e = next;
    }
    fileCacheHeads[bucket] = nullptr;
    fileCacheTails[bucket] = nullptr;
  }
  fileCacheCount = 0;
}

time_t parseRfc1123Date(const char *text) noexcept {
  const size_t length = std::strlen(text);
  if (length < 29)
    return date_rc::kTooShort;
  if (!isBlank(text + 29))
    return date_rc::kJunkAfter;
  if (text[3] != ',')
    return date_rc::kNoComma;
  if (std::strncmp(text + 26, "GMT", 3) != 0)
    return date_rc::kNoGmt;
  const int year = field(text, 12, 4);
  if (year < 1900 || year > 9999)
    return dayOfMonth(text + 5) < 0 ? date_rc::kBadDay : date_rc::kBadYear;
  return readDateFields(text + 5, year - 1900, text + 17, text + 8);
}

time_t parseRfc850Date(const char *text) noexcept {
  const char *comma = std::strchr(text, ',');
  if (comma == nullptr)
    return date_rc::kNoComma;
  const char *start = comma + 1;
  if (*start == ' ')
    ++start;
  if (std::strlen(start) < 22)
    return date_rc::kTooShort;
  if (!isBlank(start + 22))
    return date_rc::kJunkAfter;
  if (std::strncmp(start + 19, "GMT", 3) != 0)
    return date_rc::kNoGmt;
  const int year = field(start, 7, 2);
  if (year < 0)
    return dayOfMonth(start) < 0 ? date_rc::kBadDay : date_rc::kBadYear;
  return readDateFields(start, year < 90 ? year + 100 : year, start + 10, start + 3);
}
