// Fuzz target: the first line of a connection as the Response thread reads it, parsed
// both ways: as an HTTP request line (method, protocol, decoded selector) and as a
// Gopher selector split at its TAB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/transdata.h"
#include "server/response_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The network layer hands over at most kRequestLineMax characters, never a NUL,
  // CR or LF.
  char line[kRequestLineMax + 1];
  size_t length = 0;
  for (size_t i = 0; i < size && length < static_cast<size_t>(kRequestLineMax); ++i) {
    if (data[i] != '\0' && data[i] != '\r' && data[i] != '\n')
      line[length++] = static_cast<char>(data[i]);
  }
  line[length] = '\0';

  auto t = std::make_unique<TRANSDATA>();
  parseHttpRequestLine(t.get(), line);
  if (strlen(t->method) >= sizeof t->method || strlen(t->protocol) >= sizeof t->protocol)
    abort();
  // Decoding only shortens the path.
  if (t->selector.size() > length)
    abort();
  if (t->isHead && !t->noBody)
    abort();
  if (!t->fullRequest && strcmp(t->protocol, "HTTP/0.9") != 0)
    abort();

  const char *search = splitGopherSearch(line);
  if (strchr(line, '\t') != nullptr || strlen(line) + strlen(search) > length)
    abort();
  return 0;
}
