#include "net/net_io.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "audit/statistics.h"
#include "net/watchdog.h"

NetCalls systemNetCalls() noexcept {
  return NetCalls{::recv, ::send, ::poll};
}

NetCalls netCalls = systemNetCalls();

namespace {

// Writes the N line of a connection the client lost, once per transaction: a client
// that leaves mid-request fails the send of the answer and the drain of the header
// after it, and both are the same event.
void auditConnectionEnd(TRANSDATA *t, const char *what) noexcept {
  // A connection the watchdog cut off has its closing line (L) already.
  if (!settings.auditComplete || t->connectionEndAudited || t->limitAudited)
    return;
  t->connectionEndAudited = 1;
  auditWrite("N %d %s", t->transaction, what);
}

constexpr int kWaitInputCapMs = 60000;
constexpr int kLingerSeconds = 30;
constexpr int kSelectFailed = -100; // waitSlice: the poll itself failed

// Bytes moved are counted by the transaction's thread and read by the watchdog.
void addBytes(std::atomic<unsigned> &field, unsigned count) noexcept {
  field.fetch_add(count, std::memory_order_relaxed);
}

// The transaction has noticed its halt request.
int noticeHalt(TRANSDATA *t) noexcept {
  t->halted = 1;
  return t->limitKind;
}

// One poll slice on t's socket. Returns 1 ready, 0 nothing yet, kSelectFailed with
// `error` set, or t's limit kind when a halt is pending after a time-out or an
// interruption. With `countWait` the slice is added to the read-wait time.
int waitSlice(TRANSDATA *t, short events, int sliceMs, bool countWait, int &error) noexcept {
  pollfd fd{t->net->socket, events, 0};
  int before = countWait ? elapsedMs(t) : 0;
  int rc = netCalls.poll(&fd, 1, sliceMs);
  error = errno;
  if (countWait)
    t->readWaitMs += elapsedMs(t) - before;
  if (rc > 0)
    return 1;
  if (rc < 0 && error != EINTR)
    return kSelectFailed;
  if (haltPending(t))
    return noticeHalt(t);
  return 0;
}

// Fills the empty receive buffer. net_rc::kOk, kReceiveFailed, or t's limit kind.
// The bytes are often there already (a request arrives with its connection), so the
// first receive is tried without waiting; only when nothing is there does the read
// wait in poll slices.
int refill(TRANSDATA *t) noexcept {
  NETDATA *net = t->net.get();
  bool waitFirst = false;
  for (;;) {
    if (haltPending(t))
      return noticeHalt(t);
    if (waitFirst) {
      int error = 0;
      int ready = waitSlice(t, POLLIN | POLLPRI, kNetReadSliceMs, true, error);
      if (ready == kSelectFailed) {
        reportError(t, "Select() failed, sock_errno=%d", error);
        return net_rc::kReceiveFailed;
      }
      if (ready < 0)
        return ready;
      if (ready == 0)
        continue;
    }
    waitFirst = true;

    ssize_t received = netCalls.recv(net->socket, net->buffer, kNetReceiveMax, MSG_DONTWAIT);
    if (received > 0) {
      addBytes(t->bytesRead, static_cast<unsigned>(received));
      countBytes(static_cast<int>(received), state.counters.bytesRead);
      net->readPos = net->buffer;
      net->readEnd = net->buffer + received;
      return net_rc::kOk;
    }
    if (received == 0) {
      auditConnectionEnd(t, "Connection closed by client [during read]");
      return net_rc::kReceiveFailed;
    }
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
      continue;
    if (error == ECONNRESET) {
      auditConnectionEnd(t, "Connection reset by client [during read]");
      return net_rc::kReceiveFailed;
    }
    if (error == ENOBUFS || error == ENOMEM) {
      reportError(t, "Recv() call failed, all buffers in use");
      state.socketsExhausted = 1;
      return net_rc::kReceiveFailed;
    }
    auditConnectionEnd(t, "Client became unreachable [during receive]");
    return net_rc::kReceiveFailed;
  }
}

// Waits until t's socket can take more data. net_rc::kOk, kSendFailed after a poll
// failure (as a send error), or t's limit kind.
int waitWritable(TRANSDATA *t) noexcept {
  for (;;) {
    int error = 0;
    int ready = waitSlice(t, POLLOUT | POLLPRI, kNetReadSliceMs, false, error);
    if (ready == 1)
      return net_rc::kOk;
    if (ready == kSelectFailed) {
      if (state.diag)
        diagPrint("SB: Select RC, errno: %d %d\n", -1, error);
      errno = error;
      return net_rc::kSendFailed;
    }
    if (ready < 0)
      return ready;
  }
}

// Refills the receive buffer when every byte of it has been handed out.
int fillIfEmpty(TRANSDATA *t) noexcept {
  if (t->net->readPos != t->net->readEnd)
    return net_rc::kOk;
  return refill(t);
}

// A read on a connection whose NETDATA is gone.
int closedForReading(TRANSDATA *t) noexcept {
  reportError(t, "Recv() failed, socket already closed");
  return net_rc::kReceiveFailed;
}

} // namespace

int netOpen(TRANSDATA *t) noexcept {
  if (t->net != nullptr)
    return net_rc::kOk;
  auto net = std::unique_ptr<NETDATA>(new (std::nothrow) NETDATA);
  if (net == nullptr) {
    reportError(t, "Unable to allocate storage for NETDATA");
    return net_rc::kNoMemory;
  }
  net->socket = t->socket;
  net->readPos = net->readEnd = net->buffer;
  t->net = std::move(net);
  return net_rc::kOk;
}

int netReadLine(TRANSDATA *t, char *line, int max) noexcept {
  NETDATA *net = t->net.get();
  if (net == nullptr)
    return closedForReading(t);
  // The line end of a line that filled the whole of the last line read is taken
  // here, lazily, so that the read that returned that line did not have to wait
  // for bytes the client might never send.
  bool skipLineEnd = net->lineEndDue != 0;
  net->lineEndDue = 0;
  int stored = 0;
  while (stored < max) {
    if (const int rc = fillIfEmpty(t); rc != net_rc::kOk)
      return rc;
    const char c = *net->readPos++;
    if (c == '\n') {
      if (skipLineEnd) {
        skipLineEnd = false;
        continue;
      }
      line[stored] = '\0';
      return stored;
    }
    if (c != '\r' && c != '\0') {
      skipLineEnd = false;
      line[stored++] = c;
    }
  }
  line[max] = '\0';
  net->lineEndDue = 1;
  return max;
}

int netSkipLine(TRANSDATA *t, int max, bool &ended) noexcept {
  ended = true;
  NETDATA *net = t->net.get();
  if (net == nullptr)
    return closedForReading(t);
  if (net->lineEndDue == 0)
    return 0;
  int skipped = 0;
  while (skipped < max) {
    if (const int rc = fillIfEmpty(t); rc != net_rc::kOk)
      return rc;
    const char c = *net->readPos++;
    if (c == '\n') {
      net->lineEndDue = 0;
      return skipped;
    }
    if (c != '\r')
      ++skipped;
  }
  ended = false;
  return skipped;
}

int netReadExact(TRANSDATA *t, char *buffer, int count) noexcept {
  NETDATA *net = t->net.get();
  if (net == nullptr)
    return closedForReading(t);
  // A line end still due after a full-length line is part of these bytes.
  net->lineEndDue = 0;
  int stored = 0;
  while (stored < count) {
    if (const int rc = fillIfEmpty(t); rc != net_rc::kOk)
      return rc;
    const auto available = static_cast<int>(net->readEnd - net->readPos);
    const int n = available < count - stored ? available : count - stored;
    std::memcpy(buffer + stored, net->readPos, static_cast<size_t>(n));
    net->readPos += n;
    stored += n;
  }
  return count;
}

int netWaitInput(TRANSDATA *t, int timeoutMs) noexcept {
  NETDATA *net = t->net.get();
  if (net == nullptr)
    return 0;
  if (net->readPos != net->readEnd)
    return 1;
  if (timeoutMs <= 0)
    return 0;
  int remaining = timeoutMs > kWaitInputCapMs ? kWaitInputCapMs : timeoutMs;
  while (remaining > 0) {
    int error = 0;
    int ready = waitSlice(t, POLLIN | POLLPRI, kNetInputSliceMs, true, error);
    if (ready == 1)
      return 1;
    if (ready != 0)
      return 0;
    remaining -= kNetInputSliceMs;
  }
  return 0;
}

int netWrite(TRANSDATA *t, const char *data, size_t length, bool moreFollows) noexcept {
  if (t->sendFailed)
    return net_rc::kSendFailed;
  if (!t->responseStarted) {
    t->responseStarted = 1;
    t->readWaitAtResponse = t->readWaitMs;
    t->responseMs = elapsedMs(t) - t->readWaitMs;
  }
  NETDATA *net = t->net.get();
  if (net == nullptr) {
    reportError(t, "Send() failed, socket already closed");
    return net_rc::kSendFailed;
  }
  while (length > 0) {
    if (haltPending(t))
      return noticeHalt(t);
    size_t slice = length < static_cast<size_t>(kNetSendSlice) ? length : kNetSendSlice;
    ssize_t sent =
        netCalls.send(net->socket, data, slice, MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
    if (sent > 0) {
      addBytes(t->bytesSent, static_cast<unsigned>(sent));
      countBytes(static_cast<int>(sent), state.counters.bytesSent);
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    int error = errno;
    if (sent < 0 && error == EINTR)
      continue;
    if (sent == 0 || error == EAGAIN || error == EWOULDBLOCK) {
      if (state.diag2)
        diagPrint("Send none or WouldBlock\n");
      int rc = waitWritable(t);
      if (rc == net_rc::kOk)
        continue;
      if (rc != net_rc::kSendFailed)
        return rc;
      error = errno;
    }
    t->sendFailed = 1;
    auditConnectionEnd(t, error == EPIPE ? "Connection closed by client [during send]"
                                         : "Client became unreachable [during send]");
    return net_rc::kSendFailed;
  }
  return net_rc::kOk;
}

int netSetNoDelay(TRANSDATA *t, int netBuffer) noexcept {
  if (t->net == nullptr)
    return net_rc::kOk;
  int noDelay = netBuffer == 0 ? 1 : 0;
  if (setsockopt(t->net->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    reportError(t, "Error setting NODELAY, sock_errno=%d", errno);
    return net_rc::kSendFailed;
  }
  return net_rc::kOk;
}

void netClose(TRANSDATA *t) noexcept {
  {
    // From here on the watchdog leaves the socket alone, so that it can never shut
    // down a descriptor number that a new connection has taken.
    std::lock_guard<std::mutex> watchLock(watchMutex);
    t->socketReleased = 1;
  }
  NETDATA *net = t->net.get();
  if (net == nullptr) {
    // A connection whose NETDATA could never be allocated is still closed once.
    if (t->socket > 0) {
      close(t->socket);
      t->socket = -1;
    }
    return;
  }
  // The linger makes the close wait until what was sent has been delivered. When the
  // client has acknowledged every byte already, there is nothing to wait for but the
  // acknowledgement of the close itself, which a client mostly sends only with its
  // own close: the thread would sleep for that on nearly every request.
  int unacknowledged = -1;
  if (!t->halted && (ioctl(net->socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)) {
    linger lingering{1, kLingerSeconds};
    int rc = setsockopt(net->socket, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    if (rc != 0 && state.diag)
      diagPrint("SetSockOpt() call failed, rc=%d, sock_errno()=%d", rc, errno);
  }
  close(net->socket);
  t->net.reset();
  t->socket = -1;
}

ShortText<101> hostName(unsigned address) noexcept {
  ShortText<101> name;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&peer), sizeof peer, host, sizeof host,
                  nullptr, 0, NI_NAMEREQD) == 0 &&
      strlen(host) < sizeof name.text) {
    strcpy(name.text, host);
    return name;
  }
  snprintf(name.text, sizeof name.text, "%u.%u.%u.%u", (address >> 24) & 0xffu,
           (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu);
  return name;
}
