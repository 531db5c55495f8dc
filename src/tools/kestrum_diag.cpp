// kestrum-diag: the diagnostic viewer. It creates the diagnostic socket (removing a
// stale one left by a viewer that died), prints every line the server sends as
// "HH:MM:SS text" on standard output, and removes the socket when SIGINT or SIGTERM
// ends it. A line that held a bell is marked with " [bell]" (and rings the terminal
// when standard output is one). Only one viewer may run for a socket path.
//
// Single-threaded.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "audit/diag.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) {
  stopRequested = 1;
}

// A descriptor that closes itself.
class Socket {
public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() {
    if (fd_ >= 0)
      close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

private:
  int fd_;
};

sockaddr_un addressOf(const char *path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  return address;
}

// Removes a socket left at `path` by a viewer that is gone. Returns 0 when the path is
// free now, 1 when a live viewer answers there, -1 when something else is in the way.
int removeStaleSocket(const char *path) noexcept {
  struct stat info {};
  if (lstat(path, &info) != 0)
    return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(info.st_mode))
    return -1;
  Socket probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = addressOf(path);
  if (probe.get() >= 0 &&
      connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
    return 1;
  return unlink(path) == 0 ? 0 : -1;
}

// Prints one datagram. Control characters in the text are shown as '?', so that a
// line cannot drive the terminal.
void printLine(const char *datagram, size_t size, bool terminal) noexcept {
  if (size < sizeof(DiagDatagramHead))
    return;
  DiagDatagramHead head{};
  memcpy(&head, datagram, sizeof head);
  const char *text = datagram + sizeof head;
  size_t available = size - sizeof head;
  bool bell = head.length < 0;
  size_t length = static_cast<size_t>(bell ? -static_cast<int64_t>(head.length) : head.length);
  if (length > available)
    length = available;
  if (length > 0)
    --length; // the terminating NUL

  time_t when = static_cast<time_t>(head.time);
  tm local{};
  localtime_r(&when, &local);
  char line[160];
  size_t used = static_cast<size_t>(
      snprintf(line, sizeof line, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec));
  for (size_t i = 0; i < length && text[i] != '\0' && used < sizeof line - 16; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    line[used++] = (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  }
  line[used] = '\0';
  printf("%s%s%s\n", line, bell ? " [bell]" : "", bell && terminal ? "\a" : "");
  fflush(stdout);
}

} // namespace

int main() {
  char path[sizeof(sockaddr_un{}.sun_path)];
  if (diagSocketPath(path, sizeof path) != 0) {
    fprintf(stderr, "kestrum-diag: the diagnostic socket path is too long\n");
    return 2;
  }
  int stale = removeStaleSocket(path);
  if (stale != 0) {
    fprintf(stderr, "kestrum-diag: %s %s\n", path,
            stale > 0 ? "is in use by another viewer" : "is in the way and not a stale socket");
    return 1;
  }

  Socket receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = addressOf(path);
  mode_t oldMask = umask(0077);
  int bound = receiver.get() < 0
                  ? -1
                  : bind(receiver.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
  umask(oldMask);
  if (bound != 0) {
    fprintf(stderr, "kestrum-diag: cannot create %s: %s\n", path, strerror(errno));
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no restart: a signal ends the wait for the next line
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  fprintf(stderr, "kestrum-diag: listening on %s\n", path);
  bool terminal = isatty(STDOUT_FILENO) != 0;
  char datagram[sizeof(DiagDatagramHead) + 256];
  while (!stopRequested) {
    ssize_t got = recv(receiver.get(), datagram, sizeof datagram, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      fprintf(stderr, "kestrum-diag: receive failed: %s\n", strerror(errno));
      break;
    }
    printLine(datagram, static_cast<size_t>(got), terminal);
  }
  unlink(path);
  return 0;
}
