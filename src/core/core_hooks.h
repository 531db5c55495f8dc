// The three reporting services that the start-up and settings code needs from the
// audit library, reached through hooks because the core library sits below it.
//
// `main` installs the hooks once at start-up, before any other thread exists, with
// thin wrappers around `diagPrint`, `reportFailure` and `setAuditSwitch`. Until then
// (and in unit tests that install nothing) diagnostic lines and failures are dropped
// and an audit switch is simply stored under `stateLock`. Any thread may call the
// `core...` functions; the hooks themselves must be thread safe.
#pragma once

#include "core/server_state.h"

struct CoreHooks {
  // One diagnostic line, already formatted (normally ends in "\n").
  void (*diagLine)(const char *text) noexcept = nullptr;
  // A failure that stops the server: the text without the "Sorry" frame.
  void (*failure)(const char *text) noexcept = nullptr;
  // Sets one audit switch field (`settings.auditAccept`, `state.auditSelect`, ...).
  void (*auditSwitch)(SharedFlag &field, int value) noexcept = nullptr;
};

// Installs the hooks (main thread, at start-up).
void installCoreHooks(const CoreHooks &hooks) noexcept;

// printf-style front ends of the hooks. Lines longer than 1000 bytes are cut.
void coreDiag(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void coreFailure(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void coreSetAuditSwitch(SharedFlag &field, int value) noexcept;
