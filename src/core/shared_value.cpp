/*
 * Converts a ByteTotal between one 64-bit byte count and its form as millions plus units.
 */
#include "core/shared_value.h"

namespace {
constexpr int64_t kMillion = 1000000;
constexpr int64_t kMillionsMax = 2147483647;
} // namespace

void ByteTotal::set(int32_t millions, int32_t units) noexcept {
  bytes_.store(static_cast<int64_t>(millions) * kMillion + units, std::memory_order_relaxed);
}

ByteTotal::Parts ByteTotal::split(int64_t bytes) noexcept {
  if (bytes < 0)
    bytes = 0;
  const int64_t millions = bytes / kMillion;
  // For example, 3500000 bytes split into 3 millions and 500000 units.
  return Parts{static_cast<int32_t>(millions > kMillionsMax ? kMillionsMax : millions),
               static_cast<int32_t>(bytes % kMillion)};
}
