// Values that one thread writes and other threads read without a lock.
//
// `SharedValue<T>` holds one flag, number or time in a std::atomic, so that every
// read and every write is whole and ordered (sequentially consistent). It reads and
// assigns like the plain T it stands for, so code that only reads or stores a value
// looks the same; a value handed to a printf-style function is read with `load()`
// or a cast. Copying a record that holds such values copies each value (tests save
// and restore whole records; snapshots are copied under `stateLock`).
//
// `ByteTotal` is one of the two byte totals of the statistics: every send and
// receive adds to it with one atomic addition, so the network layer never takes
// `stateLock` to count.
//
// Any thread may use both; neither ever blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

template <typename T> class SharedValue {
  static_assert(std::atomic<T>::is_always_lock_free, "a shared value never blocks");

public:
  constexpr SharedValue() noexcept : value_{} {}
  constexpr SharedValue(T value) noexcept : value_(value) {} // NOLINT: reads like a T
  SharedValue(const SharedValue &other) noexcept : value_(other.load()) {}
  SharedValue &operator=(const SharedValue &other) noexcept {
    store(other.load());
    return *this;
  }
  SharedValue &operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); } // NOLINT: reads like a T

  [[nodiscard]] T load() const noexcept { return value_.load(); }
  void store(T value) noexcept { value_.store(value); }
  // Stores `value` and returns what was there, in one step.
  T exchange(T value) noexcept { return value_.exchange(value); }
  // Counting, each in one step.
  T operator++() noexcept requires std::is_integral_v<T> { return ++value_; }
  T operator++(int) noexcept requires std::is_integral_v<T> { return value_++; }

private:
  std::atomic<T> value_;
};

// Flags are one byte holding 0 or 1.
using Flag = unsigned char;
using SharedFlag = SharedValue<Flag>;
using SharedInt = SharedValue<int>;

// A byte total, shown as millions plus units (0 to 999999) with the millions
// saturating at 2147483647.
class ByteTotal {
public:
  struct Parts {
    int32_t millions; // whole millions, at most 2147483647
    int32_t units;    // the rest, 0 to 999999
  };

  constexpr ByteTotal() noexcept = default;
  ByteTotal(const ByteTotal &other) noexcept : bytes_(other.bytes()) {}
  ByteTotal &operator=(const ByteTotal &other) noexcept {
    bytes_.store(other.bytes(), std::memory_order_relaxed);
    return *this;
  }

  // Adds `count` bytes; a count below one adds nothing.
  void add(int64_t count) noexcept {
    if (count > 0)
      bytes_.fetch_add(count, std::memory_order_relaxed);
  }
  // The total in bytes.
  [[nodiscard]] int64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  // The total as millions and units, read in one step.
  [[nodiscard]] Parts parts() const noexcept { return split(bytes()); }
  // Empties the total and returns what it held, in one step.
  Parts take() noexcept { return split(bytes_.exchange(0, std::memory_order_relaxed)); }
  // Sets the total from millions and units (units above 999999 carry).
  void set(int32_t millions, int32_t units) noexcept;

  // Millions and units of `bytes` (negative counts as 0).
  [[nodiscard]] static Parts split(int64_t bytes) noexcept;

private:
  std::atomic<int64_t> bytes_{0};
};
