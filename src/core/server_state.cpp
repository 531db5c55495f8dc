/*
 * Defines the process-wide settings, state and stateLock, a copy of the data directory taken under
 * that lock, and a per-thread transaction pointer.
 */
#include "core/server_state.h"

#include <cstring>

ServerSettings settings;
ServerState state;
std::mutex stateLock;

namespace {
// Each thread has its own pointer, null until setCurrentTransaction sets it.
thread_local TRANSDATA *threadTransaction = nullptr;

} // namespace

TextCopy<sizeof ServerSettings::dataDir> dataDirCopy() noexcept {
  TextCopy<sizeof ServerSettings::dataDir> copy;
  std::lock_guard<std::mutex> guard(stateLock);
  std::memcpy(copy.text, settings.dataDir, sizeof copy.text);
  copy.text[sizeof copy.text - 1] = '\0';
  return copy;
}

TRANSDATA *currentTransaction() noexcept {
  return threadTransaction;
}

void setCurrentTransaction(TRANSDATA *t) noexcept {
  threadTransaction = t;
}
