// Fuzz target: the audit line builder. The input's lines are written as records of
// several kinds into an audit file whose writes are captured; the captured file must
// consist of whole CR LF lines, each "HHMMSS X text" and at most kAuditLineMax long.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/audit_file.h"

namespace {

std::string &captured() {
  static std::string text;
  return text;
}

void checkLines(const std::string &file) {
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find("\r\n", start);
    if (end == std::string::npos)
      abort(); // a partial line
    std::string line = file.substr(start, end - start);
    if (line.size() > static_cast<size_t>(kAuditLineMax) || line.size() < 8 ||
        line.find_first_of("\r\n") != std::string::npos)
      abort();
    for (int i = 0; i < 6; ++i) {
      if (!isdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)])))
        abort();
    }
    if (line[6] != ' ' || !isupper(static_cast<unsigned char>(line[7])))
      abort();
    start = end + 2;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  captured().clear();
  auditSystemCalls().open = [](const char *, int, mode_t) { return ::open("/dev/null", O_WRONLY); };
  // A lock on /dev/null would be shared with every other process on the machine that
  // locks it (another copy of this target among them) and then fail the open.
  auditSystemCalls().flock = [](int, int) { return 0; };
  auditSystemCalls().write = [](int, const void *bytes, size_t length) -> ssize_t {
    captured().append(static_cast<const char *>(bytes), length);
    return static_cast<ssize_t>(length);
  };
  if (auditOpen() != 0)
    abort();
  std::string text(reinterpret_cast<const char *>(data), size);
  static const char *const formats[] = {"A %d %s", "E %d %s", "S %d %s", "C %d Sent %s"};
  size_t start = 0;
  for (int i = 0;; ++i) {
    size_t end = text.find('\0', start);
    std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
    (void)auditWrite(formats[i % 4], i, piece.c_str());
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  (void)auditClose();
  checkLines(captured());
  return 0;
}
