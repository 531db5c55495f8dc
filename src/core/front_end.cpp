/*
 * Keeps the front end's handler in an atomic and turns each notification into a call to it on the
 * posting thread. A null handler makes every post a no-op. operatorSignals only builds the set and
 * blocks nothing itself.
 */
#include "core/front_end.h"

#include <atomic>

namespace {
std::atomic<FrontEndHandler> frontEnd{nullptr};
}

sigset_t operatorSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

void setFrontEnd(FrontEndHandler handler) noexcept {
  frontEnd.store(handler);
}

bool frontEndInstalled() noexcept {
  return frontEnd.load() != nullptr;
}

void postMessage(int message, intptr_t mp1) noexcept {
  // The handler is loaded once, so a concurrent setFrontEnd cannot change it between the test and
  // the call.
  FrontEndHandler handler = frontEnd.load();
  if (handler != nullptr)
    handler(message, mp1);
}

void postToWindow(int message) noexcept {
  postMessage(message, 0);
}

void notifyConnection(int delta) noexcept {
  if (delta != 0)
    postMessage(UM_CONNECTION, delta);
  else
    postMessage(UM_REFRESH, 0);
}

void requestClose() noexcept {
  postMessage(UM_CLOSE_REQUEST, 0);
}
void requestHidden(int flag) noexcept {
  postMessage(UM_HIDE, flag);
}
void requestMenuBar(int flag) noexcept {
  postMessage(UM_MENU_BAR, flag);
}
