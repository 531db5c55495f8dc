// Fuzz target: a request header as it arrives from the network, read by `readHeader`
// through an in-memory network (the layer's system-call table), then looked up with
// `findHeaderField`. The first input byte chooses how many bytes each receive
// delivers, so lines split across receives at every position get tried.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

const uint8_t *feed = nullptr; // bytes not yet received
size_t feedLeft = 0;
size_t chunk = 1; // most bytes one receive delivers

ssize_t fakeRecv(int, void *buffer, size_t length, int) {
  size_t n = feedLeft < length ? feedLeft : length;
  n = n < chunk ? n : chunk;
  memcpy(buffer, feed, n);
  feed += n;
  feedLeft -= n;
  return static_cast<ssize_t>(n);
}

ssize_t fakeSend(int, const void *, size_t length, int) {
  return static_cast<ssize_t>(length);
}

int fakePoll(pollfd *fds, nfds_t count, int) {
  for (nfds_t i = 0; i < count; ++i)
    fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
  return static_cast<int>(count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  netCalls.recv = fakeRecv;
  netCalls.send = fakeSend;
  netCalls.poll = fakePoll;
  chunk = data[0] % 64 == 0 ? 1000 : data[0] % 64;
  feed = data + 1;
  feedLeft = size - 1;

  auto t = std::make_unique<TRANSDATA>();
  t->socket = -1;
  t->transaction = 1;
  t->fullRequest = 1;
  if (netOpen(t.get()) != 0)
    return 0;
  (void)readHeader(t.get(), 0);
  // A line may grow past 500 characters only by continuation lines folded into it;
  // all of them together stay within the header limit.
  size_t stored = 0;
  for (const std::string &line : t->headerLines) {
    stored += line.size();
    if (line.find_first_of("\r\n", 0) != std::string::npos)
      abort();
  }
  if (stored > static_cast<size_t>(settings.limitHeader))
    abort();
  // Look every stored line's own field name up, and a few fixed ones.
  static const char *const names[] = {"Host", "host:", "If-Modified-Since", ":", "", "A"};
  for (const char *name : names) {
    for (int n = 0; n < 3; ++n)
      (void)findHeaderField(t.get(), name, n);
  }
  for (const std::string &line : t->headerLines) {
    std::string name = line.substr(0, line.find(':'));
    const char *value = findHeaderField(t.get(), name.c_str(), 1);
    if (line.find(':') != std::string::npos && !name.empty() && value == nullptr)
      abort();
  }
  netClose(t.get());
  return 0;
}
