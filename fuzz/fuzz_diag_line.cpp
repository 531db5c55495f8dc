// Fuzz target: the diagnostic line builder. The input is printed in pieces through
// `diagPrint` with a viewer socket present; every datagram the viewer receives must
// be well formed: a head whose length matches the text, NUL-terminated, one line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/diag.h"

namespace {

int viewer() {
  static int fd = [] {
    char folder[] = "/tmp/kestrum-fuzz-diag-XXXXXX";
    if (mkdtemp(folder) == nullptr)
      abort();
    std::string path = std::string(folder) + "/diag";
    setenv("KESTRUM_DIAG_SOCKET", path.c_str(), 1);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      abort();
    return s;
  }();
  return fd;
}

void drain() {
  char datagram[sizeof(DiagDatagramHead) + 4096];
  for (;;) {
    ssize_t n = recv(viewer(), datagram, sizeof datagram, MSG_DONTWAIT);
    if (n < 0)
      return;
    if (static_cast<size_t>(n) < sizeof(DiagDatagramHead) + 1)
      abort();
    DiagDatagramHead head;
    memcpy(&head, datagram, sizeof head);
    int32_t length = head.length < 0 ? -head.length : head.length;
    if (static_cast<size_t>(length) + sizeof head != static_cast<size_t>(n) ||
        datagram[n - 1] != '\0' || length > kDiagLineWidth + 1)
      abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)viewer();
  std::string text(reinterpret_cast<const char *>(data), size);
  // Print in pieces cut at every '|', so lines are built across calls.
  size_t start = 0;
  for (;;) {
    size_t end = text.find('|', start);
    std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
    int n = diagPrint("%s", piece.c_str());
    if (n > kDiagFormatMax)
      abort();
    drain();
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  diagPrint("\n");
  drain();
  return 0;
}
