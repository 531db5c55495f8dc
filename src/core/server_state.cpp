#include "core/server_state.h"

#include <cstring>

ServerSettings settings;
ServerState state;
std::mutex stateLock;

namespace {
thread_local TRANSDATA *threadTransaction = nullptr;

template <std::size_t N> TextCopy<N> copyUnderLock(const char (&field)[N]) noexcept {
  TextCopy<N> copy;
  std::lock_guard<std::mutex> guard(stateLock);
  std::memcpy(copy.text, field, N);
  copy.text[N - 1] = '\0';
  return copy;
}
} // namespace

TextCopy<sizeof ServerSettings::dataDir> dataDirCopy() noexcept {
  return copyUnderLock(settings.dataDir);
}

TextCopy<sizeof ServerSettings::filter> filterCopy() noexcept {
  return copyUnderLock(settings.filter);
}

TRANSDATA *currentTransaction() noexcept {
  return threadTransaction;
}

void setCurrentTransaction(TRANSDATA *t) noexcept {
  threadTransaction = t;
}
