#include "rexx/filter_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#define INCL_REXXSAA
#include <rexxsaa.h>

namespace {

// The interpreter's code for a program file that cannot be opened or read.
constexpr int kUnreadable = -3;

// The whole file at `path`, or false when it cannot be read.
bool readWholeFile(const char *path, std::string &text) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = true;
  try {
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        ok = false;
      if (n <= 0)
        break;
      text.append(buffer, static_cast<size_t>(n));
    }
  } catch (...) {
    ok = false;
  }
  close(fd);
  return ok;
}

} // namespace

int tokeniseFilterFile(const char *path) noexcept {
  std::string source;
  if (!readWholeFile(path, source))
    return kUnreadable;
  // An empty program is well formed; the interpreter would take an empty in-storage
  // source as "read the file" and run it.
  if (source.empty())
    return 0;
  // With the single argument "//T" and no image in element 1, the interpreter only
  // tokenises the source in element 0 and hands back the image.
  char option[] = "//T";
  char environment[] = "KESTRUM";
  RXSTRING argument = {3, option};
  RXSTRING instore[2] = {{source.size(), source.data()}, {0, nullptr}};
  RXSTRING result = {0, nullptr};
  short returnCode = 0;
  const long rc =
      RexxStart(1, &argument, path, instore, environment, RXCOMMAND, nullptr, &returnCode, &result);
  if (instore[1].strptr != nullptr)
    RexxFreeMemory(instore[1].strptr);
  if (result.strptr != nullptr)
    RexxFreeMemory(result.strptr);
  return static_cast<int>(rc);
}
