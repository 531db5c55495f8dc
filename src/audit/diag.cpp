#include "audit/diag.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One thread's diagnostic line.
struct DiagLine {
  int32_t column = 0;      // where the next character goes (0 = first)
  int32_t highColumn = -1; // highest column written since the last send, -1 when none
  int32_t bell = 0;        // the line contained a bell character
  char text[104] = {};     // the characters; terminated after highColumn when sent
};

// The line table: a slot per thread that has written diagnostics, given on the
// thread's first call while a viewer exists and given back when the thread ends, so
// that every live thread has its own line. `slotMutex` guards the slots; a thread's
// line is then its own. Taken under most other locks, never under `stateLock`
// (lock order: core/server_state.h).
DiagLine lineTable[kDiagThreads];
bool slotTaken[kDiagThreads]; // (slotMutex)
std::mutex slotMutex;

// The process's one sending socket, created on the first send.
std::atomic<int> sendSocket{-1};

struct ThreadSlot {
  int index = -1;
  ~ThreadSlot() {
    if (index < 0)
      return;
    std::lock_guard<std::mutex> guard(slotMutex);
    lineTable[index] = DiagLine{};
    slotTaken[index] = false;
  }
};
thread_local ThreadSlot threadSlot;

// The calling thread's line, taking a free slot on its first call; null when every
// slot is taken.
DiagLine *threadLine() noexcept {
  if (threadSlot.index >= 0)
    return &lineTable[threadSlot.index];
  std::lock_guard<std::mutex> guard(slotMutex);
  for (int i = 0; i < kDiagThreads; ++i) {
    if (!slotTaken[i]) {
      slotTaken[i] = true;
      lineTable[i] = DiagLine{};
      threadSlot.index = i;
      return &lineTable[i];
    }
  }
  return nullptr;
}

// True when a viewer's socket exists at `path`: a socket that belongs to our user.
// The path itself must be that socket: a symbolic link (which another user may plant
// at the default path in /tmp) is refused, so the lines never go where it points.
bool viewerExists(const char *path) noexcept {
  struct stat info {};
  if (lstat(path, &info) != 0)
    return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == getuid();
}

int socketForSending() noexcept {
  int fd = sendSocket.load();
  if (fd >= 0)
    return fd;
  int created = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (created < 0)
    return -1;
  if (!sendSocket.compare_exchange_strong(fd, created)) {
    close(created);
    return fd;
  }
  return created;
}

// Sends the line as one datagram and starts it afresh. A failed send keeps the line,
// which goes out with the next line end.
int diagSendLine(DiagLine &line, const char *path) noexcept {
  int32_t length = line.highColumn + 2;
  line.text[line.highColumn + 1] = '\0';
  int fd = socketForSending();
  if (fd < 0)
    return -2;

  char datagram[sizeof(DiagDatagramHead) + sizeof line.text];
  DiagDatagramHead head{static_cast<uint32_t>(time(nullptr)), line.bell ? -length : length};
  memcpy(datagram, &head, sizeof head);
  memcpy(datagram + sizeof head, line.text, static_cast<size_t>(length));

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  ssize_t sent =
      sendto(fd, datagram, sizeof head + static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<sockaddr *>(&address), sizeof address);
  if (sent < 0)
    return -4;
  line.column = 0;
  line.highColumn = -1;
  line.bell = 0;
  return 0;
}

// Stores one printable character at the current column. Columns skipped over (a
// backspace from column 0) are filled with blanks so that no stale byte is sent.
void storeCharacter(DiagLine &line, char c) noexcept {
  for (int32_t i = line.highColumn + 1; i < line.column; ++i)
    line.text[i] = ' ';
  line.text[line.column] = c;
  if (line.highColumn < line.column)
    line.highColumn = line.column;
  ++line.column;
}

// Moves to the next tab stop, filling the columns not yet written with blanks (also
// those a backspace from the line start skipped over, so that no stale byte is sent).
void tabulate(DiagLine &line) noexcept {
  int32_t stop = line.column - line.column % 5 + 5;
  if (stop > kDiagLineWidth)
    stop = kDiagLineWidth;
  const int32_t from = line.highColumn + 1 < line.column ? line.highColumn + 1 : line.column;
  for (int32_t i = from; i < stop; ++i) {
    if (i > line.highColumn) {
      line.text[i] = ' ';
      line.highColumn = i;
    }
  }
  line.column = stop;
}

} // namespace

int diagSocketPath(char *buffer, size_t size) noexcept {
  const char *explicitPath = getenv("KESTRUM_DIAG_SOCKET");
  const char *runtimeDir = getenv("XDG_RUNTIME_DIR");
  int n = 0;
  if (explicitPath != nullptr && explicitPath[0] != '\0')
    n = snprintf(buffer, size, "%s", explicitPath);
  else if (runtimeDir != nullptr && runtimeDir[0] != '\0')
    n = snprintf(buffer, size, "%s/kestrum-diag", runtimeDir);
  else
    n = snprintf(buffer, size, "/tmp/kestrum-diag-%u", static_cast<unsigned>(getuid()));
  if (n < 0 || static_cast<size_t>(n) >= size ||
      static_cast<size_t>(n) >= sizeof(sockaddr_un{}.sun_path))
    return -1;
  return 0;
}

int diagPrint(const char *format, ...) noexcept {
  char path[sizeof(sockaddr_un{}.sun_path)];
  if (diagSocketPath(path, sizeof path) != 0)
    return -1;
  if (!viewerExists(path))
    return 0;
  DiagLine *line = threadLine();
  if (line == nullptr)
    return 0;

  char text[kDiagFormatMax + 1];
  va_list arguments;
  va_start(arguments, format);
  int formatted = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (formatted < 0)
    return formatted - 1000;
  if (formatted > kDiagFormatMax)
    formatted = kDiagFormatMax;

  for (int i = 0; i < formatted; ++i) {
    // A full line whose earlier send failed goes out before anything else is added.
    if (line->column >= kDiagLineWidth) {
      int rc = diagSendLine(*line, path);
      if (rc != 0)
        return rc;
    }
    char c = text[i];
    switch (c) {
    case 7:
      line->bell = 1;
      break;
    case 8:
      line->column = line->column - 1 < 1 ? 1 : line->column - 1;
      break;
    case 9:
      tabulate(*line);
      break;
    case 10:
    case 12: {
      int rc = diagSendLine(*line, path);
      if (rc != 0)
        return rc;
      break;
    }
    case 11:
      break;
    case 13:
      line->column = 0;
      break;
    default:
      storeCharacter(*line, c);
      break;
    }
    if (line->column >= kDiagLineWidth) {
      int rc = diagSendLine(*line, path);
      if (rc != 0)
        return rc;
    }
  }
  return formatted;
}
