#include "audit/audit_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/front_end.h"
#include "core/server_state.h"

namespace {

constexpr size_t kCopyBlock = 2048;
constexpr size_t kArchiveThreadStack = 256 * 1024;

// A descriptor opened through the audit system-call table, closed when it goes.
class FileHandle {
public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0)
      auditSystemCalls().close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// Opens `path` with `flags` and takes the flock `lockOperation` on it (non-blocking).
// Returns the descriptor, or -1 when either step fails.
int openLocked(const char *path, int flags, int lockOperation) noexcept {
  AuditSystemCalls &sys = auditSystemCalls();
  int fd = sys.open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  if (sys.flock(fd, lockOperation | LOCK_NB) != 0) {
    sys.close(fd);
    return -1;
  }
  return fd;
}

// Writes a whole block, continuing after partial writes. False when the system
// refused part of it.
bool writeAll(int fd, const char *data, size_t size) noexcept {
  AuditSystemCalls &sys = auditSystemCalls();
  size_t done = 0;
  while (done < size) {
    ssize_t written = sys.write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// Appends the whole audit file to the archive. False on any read or write failure.
bool copyAuditFile(int archive) noexcept {
  AuditSystemCalls &sys = auditSystemCalls();
  // Readers may share the audit file; a writer holding it makes the copy fail.
  FileHandle audit(openLocked(auditFileName(), O_RDONLY, LOCK_SH));
  if (!audit.valid())
    return false;
  char block[kCopyBlock];
  for (;;) {
    ssize_t got = sys.read(audit.get(), block, sizeof block);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    if (!writeAll(archive, block, static_cast<size_t>(got)))
      return false;
  }
}

} // namespace

int moveAuditToArchive() noexcept {
  if (state.stopRequested)
    return kArchiveRefused;

  // The move holds the audit lock throughout, so that two moves follow each other
  // and every audit line written meanwhile waits and lands in the new file.
  std::lock_guard<std::recursive_mutex> guard(auditLock());
  if (state.stopRequested)
    return kArchiveRefused;
  char archiveName[24];
  snprintf(archiveName, sizeof archiveName, "kearch.%d", state.port);
  FileHandle archive(openLocked(archiveName, O_WRONLY | O_CREAT | O_APPEND, LOCK_EX));
  if (!archive.valid())
    return kArchiveOpenFailed;

  // Pending lines are written before the file closes, so they reach the archive.
  bool wasOpen = auditIsOpen();
  if (wasOpen)
    (void)auditClose();

  bool copied = auditFileName()[0] != '\0' && copyAuditFile(archive.get());
  archive.reset();
  if (copied && auditSystemCalls().unlink(auditFileName()) != 0)
    copied = false;

  if (wasOpen && !state.failed)
    (void)auditOpen();
  markAuditDate('?');
  return copied ? kArchiveMoved : kArchiveCopyFailed;
}

void *archiveThreadMain(void *) noexcept {
  state.archiveRunning = 1;
  if (state.diag)
    diagPrint("Archive thread started\n");
  postToWindow(UM_REFRESH);
  int rc = moveAuditToArchive();
  if (state.diag)
    diagPrint("Archive thread ending\n");
  state.archiveRunning = 0;
  postToWindow(rc == kArchiveMoved ? UM_ARCHIVE_DONE : UM_ARCHIVE_FAILED);
  postToWindow(UM_REFRESH);
  return nullptr;
}

int startArchiveThread() noexcept {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return -1;
  pthread_attr_setstacksize(&attributes, kArchiveThreadStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  state.archiveRunning = 1;
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, archiveThreadMain, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    state.archiveRunning = 0;
    return -1;
  }
  return 0;
}
