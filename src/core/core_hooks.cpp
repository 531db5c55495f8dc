#include "core/core_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<void (*)(const char *) noexcept> diagHook{nullptr};
std::atomic<void (*)(const char *) noexcept> failureHook{nullptr};
std::atomic<void (*)(Flag &, int) noexcept> auditSwitchHook{nullptr};
} // namespace

void installCoreHooks(const CoreHooks &hooks) noexcept {
  diagHook.store(hooks.diagLine);
  failureHook.store(hooks.failure);
  auditSwitchHook.store(hooks.auditSwitch);
}

void coreDiag(const char *format, ...) noexcept {
  auto hook = diagHook.load();
  if (hook == nullptr)
    return;
  char line[1001];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  hook(line);
}

void coreFailure(const char *format, ...) noexcept {
  auto hook = failureHook.load();
  if (hook == nullptr)
    return;
  char text[1001];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  hook(text);
}

void coreSetAuditSwitch(Flag &field, int value) noexcept {
  auto hook = auditSwitchHook.load();
  if (hook != nullptr) {
    hook(field, value);
    return;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  field = value != 0 ? 1 : 0;
}
