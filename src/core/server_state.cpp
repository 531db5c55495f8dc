#include "core/server_state.h"

ServerSettings settings;
ServerState state;
std::mutex stateLock;

namespace {
thread_local TRANSDATA *threadTransaction = nullptr;
}

TRANSDATA *currentTransaction() noexcept {
  return threadTransaction;
}

void setCurrentTransaction(TRANSDATA *t) noexcept {
  threadTransaction = t;
}
