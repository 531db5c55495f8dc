// The audit archive kearch.<port>: `moveAuditToArchive` appends the whole audit file
// to the archive and starts a new, empty audit file, while the server runs. The
// operator's move runs on an Archive thread of its own (`startArchiveThread`, from the
// window's menu or SIGUSR1 in console mode); the filter's CONTROL MOVEAUDIT runs it on
// its own Response thread.
//
// Any thread may call `moveAuditToArchive`; two moves follow each other on
// `auditLock`. `archiveRunning` (ServerState) is set while an Archive thread runs.
#pragma once

// Results of `moveAuditToArchive`.
inline constexpr int kArchiveMoved = 0;       // moved; a new audit file is open
inline constexpr int kArchiveOpenFailed = -1; // the archive could not be opened
inline constexpr int kArchiveCopyFailed = -2; // the audit file could not be copied
inline constexpr int kArchiveRefused = -3;    // the server is stopping

// Moves the audit file to the archive. Returns one of the four results above.
[[nodiscard]] int moveAuditToArchive() noexcept;

// The Archive thread's entry: sets `archiveRunning`, posts UM_REFRESH, runs one move,
// clears `archiveRunning` and posts UM_ARCHIVE_DONE or UM_ARCHIVE_FAILED, then
// UM_REFRESH. The argument is not used.
void *archiveThreadMain(void *unused) noexcept;

// Starts a detached Archive thread. 0 started; -1 the thread could not be started
// (the caller reports "Unable to start Archive thread"). Sets `archiveRunning` before
// the thread starts so that a close never slips in between.
[[nodiscard]] int startArchiveThread() noexcept;
