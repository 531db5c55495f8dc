/*
 * Holds the three hooks in atomics, so any thread can load them while main stores them. The
 * printf-style entry points format into a 1001-byte line and drop it when no hook is installed. An
 * audit switch falls back to a plain store under stateLock.
 */
#include "core/core_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<void (*)(const char *) noexcept> diagHook{nullptr};
std::atomic<void (*)(const char *) noexcept> failureHook{nullptr};
std::atomic<void (*)(SharedFlag &, int) noexcept> auditSwitchHook{nullptr};

// Formats a line and hands it to `hook`, when one is installed.
void callHook(void (*hook)(const char *) noexcept, const char *format, va_list args) noexcept {
  if (hook == nullptr)
    return;
  // 1000 characters plus the terminator; vsnprintf cuts longer lines.
  char line[1001];
  vsnprintf(line, sizeof line, format, args);
  hook(line);
}
} // namespace

void installCoreHooks(const CoreHooks &hooks) noexcept {
  diagHook.store(hooks.diagLine);
  failureHook.store(hooks.failure);
  auditSwitchHook.store(hooks.auditSwitch);
}

void coreDiag(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  callHook(diagHook.load(), format, args);
  va_end(args);
}

void coreFailure(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  callHook(failureHook.load(), format, args);
  va_end(args);
}

void coreSetAuditSwitch(SharedFlag &field, int value) noexcept {
  auto hook = auditSwitchHook.load();
  if (hook != nullptr) {
    hook(field, value);
    return;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  // Any non-zero value is stored as 1.
  field = value != 0 ? 1 : 0;
}
