// kestrum-diag: the diagnostic viewer. It creates the diagnostic socket (removing a
// stale one left by a viewer that died), prints every line the server sends as
// "HH:MM:SS text" on standard output, and removes the socket when SIGINT or SIGTERM
// ends it. A line that held a bell is marked with " [bell]" (and rings the terminal
// when standard output is one). Only one viewer may run for a socket path, and it
// never uses a path that is a symbolic link or a socket of another user.
// `--help` and `--version` answer and exit.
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
#include "core/server_state.h"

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

// The text of --help.
constexpr const char *kUsageText =
    "Usage: kestrum-diag [--help | --version]\n"
    "\n"
    "Shows the diagnostic lines of a running Kestrum server (DIAG, DIAG2, TRACE, QUERY\n"
    "and the filter's SAY output), one per line as \"HH:MM:SS text\", until Ctrl+C or\n"
    "SIGTERM. It creates the diagnostic socket (taking over one left by a viewer that\n"
    "died) and removes it at the end; a symbolic link or another user's socket at the\n"
    "path is refused.\n"
    "\n"
    "Environment:\n"
    "  KESTRUM_DIAG_SOCKET  the socket path; else $XDG_RUNTIME_DIR/kestrum-diag, else\n"
    "                       /tmp/kestrum-diag-<uid> (the server uses the same rule)\n"
    "  XDG_RUNTIME_DIR      see KESTRUM_DIAG_SOCKET\n"
    "  TZ                   the time zone of the times shown\n"
    "\n"
    "Exit status: 0 after Ctrl+C or SIGTERM, 1 when the socket cannot be made or a\n"
    "receive fails, 2 for an argument not understood or a socket path too long.\n";

// Answers --help and --version. Returns the exit code when the program is to end at
// once (0 answered, 2 an argument not understood), or -1 to go on viewing.
int answerArguments(int argc, char **argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsageText, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("%s %s\n", kProgramName, kProgramVersion);
      return 0;
    }
  }
  if (argc > 1) {
    fprintf(stderr, "kestrum-diag: '%s' not understood (kestrum-diag --help)\n", argv[1]);
    return 2;
  }
  return -1;
}

// Why `path` cannot be used, as printed after it.
enum class PathProblem { none, liveViewer, symbolicLink, otherUser, inTheWay };

const char *describe(PathProblem problem) noexcept {
  switch (problem) {
  case PathProblem::liveViewer:
    return "is in use by another viewer";
  case PathProblem::symbolicLink:
    return "is a symbolic link; refusing to use it";
  case PathProblem::otherUser:
    return "belongs to another user; refusing to use it";
  default:
    return "is in the way and not a stale socket";
  }
}

// Removes a socket left at `path` by a viewer of this user that is gone. The path is
// examined with lstat, so a symbolic link planted there is refused, never followed.
PathProblem removeStaleSocket(const char *path) noexcept {
  struct stat info {};
  if (lstat(path, &info) != 0)
    return errno == ENOENT ? PathProblem::none : PathProblem::inTheWay;
  if (S_ISLNK(info.st_mode))
    return PathProblem::symbolicLink;
  if (!S_ISSOCK(info.st_mode))
    return PathProblem::inTheWay;
  if (info.st_uid != getuid())
    return PathProblem::otherUser;
  Socket probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = addressOf(path);
  if (probe.get() >= 0 &&
      connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
    return PathProblem::liveViewer;
  return unlink(path) == 0 ? PathProblem::none : PathProblem::inTheWay;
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

int main(int argc, char **argv) {
  const int answered = answerArguments(argc, argv);
  if (answered >= 0)
    return answered;
  char path[sizeof(sockaddr_un{}.sun_path)];
  if (diagSocketPath(path, sizeof path) != 0) {
    fprintf(stderr, "kestrum-diag: the diagnostic socket path is too long\n");
    return 2;
  }
  const PathProblem problem = removeStaleSocket(path);
  if (problem != PathProblem::none) {
    fprintf(stderr, "kestrum-diag: %s %s\n", path, describe(problem));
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
