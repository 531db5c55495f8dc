#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/file_cache.h"
#include "core/front_end.h"
#include "core/startup.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/filter.h"
#include "server/response_thread.h"

namespace {

constexpr int kSelectSliceMs = 17000;   // one wait for a connection
constexpr int kDrainPollMs = 313;       // pause while live clients drain
constexpr int kFullPauseMs = 500;       // pause while `limitClients` are live
constexpr int kExhaustedPauseMs = 2500; // pause after the sockets ran out
// Connections not yet accepted wait in the listen queue. Linux drops an attempt that
// finds the queue full, and the client tries again only a second later (then three,
// then seven). So the queue holds every client the limit admits and five beyond it: a
// queue of five alone had clients within the limit dropped whenever the Run thread was
// a moment late, and under steady load most of them waited out retries.
constexpr int kListenQueueBeyondLimit = 5;
constexpr size_t kRunStackBytes = 1024 * 1024; // the filter check may tokenise Rexx
// How long an accepted connection may wait in the Run thread for its request's first
// bytes before a Response thread takes it anyway (see the waiting room below).
constexpr unsigned kWaitingRoomMs = 50;
constexpr int kEventsPerWait = 64;

// State of the Run thread itself.
unsigned primaryAddress = 0; // the host's primary IPv4 address
bool limitNoted = false;     // "Maximum clients" counted since the server was empty
bool acceptRetryAllowed = true;
int listenQueue = 0; // the queue length last asked of listen()

// The waiting room. A client's request mostly arrives a moment after its connection
// can be accepted, and a Response thread that took it at once would only go to sleep
// until the bytes come, and be woken for them. So an accepted connection (counted,
// its A line written) waits here, watched by the Run thread's one event wait, until
// its first bytes or its end arrive; then a Response thread takes it and finds its
// request there. One that stays silent for kWaitingRoomMs is taken as it is, so that
// its read and its time limits run as they always have. The room is emptied before the
// Run thread pauses at the client limit or after a failure, and as the server closes.
// Only the Run thread touches it. The places are in the order of accept, so the first
// has waited longest (from its `startMs`); a place whose connection was taken is null
// until the places before it are gone too, so the first place is never null.
std::deque<std::unique_ptr<TRANSDATA>> waitingRoom;
uint64_t firstWaitingKey = 0; // the event key of waitingRoom.front(); keys count up
int eventSet = -1;            // epoll: the listening socket, wakeFd and the room
constexpr uint64_t kListenKey = UINT64_MAX;
constexpr uint64_t kWakeKey = UINT64_MAX - 1;

// The listen queue that the current client limit calls for.
int wantedListenQueue() noexcept {
  return settings.limitClients + kListenQueueBeyondLimit;
}

// Start and stop of the thread (main thread), and the wake-up descriptor.
pthread_t runThreadHandle;
bool runThreadStarted = false;
int wakeFd = -1;
// Guards runThreadEnded and the tear-down (lock order: core/server_state.h).
std::mutex endMutex;
bool runThreadEnded = false;

// Monotonic seconds, for the start-up wait deadline.
unsigned monotonicSeconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned>(now.tv_sec);
}

void sleepMs(int ms) noexcept {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// "a.b.c.d" into `text` (16 characters), formatted by hand: two for every connection.
void formatAddress(unsigned address, char *text) noexcept {
  char *p = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, p + 3, (address >> shift) & 255).ptr;
    *p++ = shift > 0 ? '.' : '\0';
  }
}

// Sets SO_SNDBUF; a refusal is only traced.
void setSendBuffer(int fd) noexcept {
  int value = kSendBufferBytes;
  int rc = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
  if (rc != 0 && state.diag)
    diagPrint("SSO RC, data: %d %d\n", rc, value);
}

// Closes the listening socket and marks it closed.
void closeListenSocket() noexcept {
  if (eventSet >= 0) {
    close(eventSet);
    eventSet = -1;
  }
  int fd = state.listenSocket;
  state.listenSocket = 0;
  if (fd > 0)
    close(fd);
}

// The network side of the tear-down, as the Run thread ends: the listening socket,
// and, when no transaction is live, the file cache and the current filter. The
// audit file stays open so that the closing lines of the front end still reach it.
void closeNetworkSide() noexcept {
  std::lock_guard<std::mutex> guard(endMutex);
  closeListenSocket();
  int clients = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    clients = state.counters.clients;
  }
  if (clients != 0)
    return;
  flushFileCache();
  std::lock_guard<std::mutex> lock(stateLock);
  state.currentFilter.reset();
}

// Counts an error of the listener and writes its E line.
void listenerError(const char *format, int code) noexcept {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    state.counters.errors++;
  }
  if (!settings.auditError)
    return;
  char text[200];
  snprintf(text, sizeof text, format, code);
  (void)auditWrite("E 0 %s", text);
}

void markWaitingForNetwork() noexcept {
  if (!state.waitingForTcpip) {
    state.waitingForTcpip = 1;
    notifyConnection(0);
  }
}

// The lowest port an unprivileged process may bind (the kernel's
// ip_unprivileged_port_start, 1024 unless changed).
int firstUnprivilegedPort() noexcept {
  int port = 1024;
  if (FILE *setting = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
    if (fscanf(setting, "%d", &port) != 1)
      port = 1024;
    fclose(setting);
  }
  return port;
}

// Binds the listening socket to `port` on every local address. Only a missing
// address (EADDRNOTAVAIL: the network is not configured yet) can pass by waiting, so
// only it is retried, within `limitStartWait`; every other error fails at once.
// 0, or -1 after the failure has been reported.
int bindListenSocket(int fd) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(state.port));
  while (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EADDRINUSE) {
      reportFailure("Could not Bind: port already in use");
      return -1;
    }
    if (code == EACCES) {
      const int firstFree = firstUnprivilegedPort();
      if (state.port < firstFree) {
        char advice[200];
        snprintf(advice, sizeof advice,
                 "Ports below %d need root or the CAP_NET_BIND_SERVICE capability (for "
                 "example: setcap cap_net_bind_service=+ep on the kestrum program).",
                 firstFree);
        setFailureAdvice(advice);
      }
      reportFailure("Could not Bind: permission denied for port %d", state.port);
      return -1;
    }
    if (code != EADDRNOTAVAIL) {
      reportFailure("Bind() call failed, sock_errno()=%d", code);
      return -1;
    }
    markWaitingForNetwork();
    if (state.stopRequested || startWaitPause() == 0) {
      reportFailure("Could not Bind: port not available");
      return -1;
    }
  }
  return 0;
}

// Creates the Run thread's event set, watching the listening socket `fd` and the
// wake-up descriptor. 0, or -1 after the failure has been reported.
int openEventSet(int fd) noexcept {
  eventSet = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.u64 = kListenKey;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (eventSet < 0 || epoll_ctl(eventSet, EPOLL_CTL_ADD, fd, &listening) != 0 ||
      (wakeFd >= 0 && epoll_ctl(eventSet, EPOLL_CTL_ADD, wakeFd, &wake) != 0)) {
    reportFailure("Epoll() call failed, sock_errno()=%d", errno);
    return -1;
  }
  return 0;
}

// Creates, binds and prepares the listening socket. SO_REUSEADDR is always set: on
// Linux it never lets two listening sockets share a port, and without it a restart
// fails while connections of the previous run wait in TIME_WAIT. 0, or -1 after the
// failure has been reported.
int openListenSocket() noexcept {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportFailure("Socket() call failed, sock_errno()=%d", errno);
    return -1;
  }
  state.listenSocket = fd;
  if (state.diag)
    diagPrint("Socket OK: %d\n", fd);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    reportFailure("SetSockOpt() call failed, sock_errno()=%d\n", errno);
    return -1;
  }
  if (bindListenSocket(fd) != 0)
    return -1;
  state.waitingForTcpip = 0;
  setSendBuffer(fd); // before listen, so that every connection accepted has it
  listenQueue = wantedListenQueue();
  if (listen(fd, listenQueue) != 0) {
    reportFailure("Listen() call failed, sock_errno()=%d", errno);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    reportFailure("Ioctl() call error, sock_errno()=%d", errno);
    return -1;
  }
  return openEventSet(fd);
}

// Accept failures that only mean the waiting connection went away before it was
// taken; they are neither errors nor a reason to stop.
bool connectionVanished(int code) noexcept {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED ||
         code == EPROTO;
}

// Starts a new transaction's clocks. Done before the client is counted, so that the
// time of an idle-time filter check belongs to the transaction that waited for it.
void startTransactionClocks(TRANSDATA *t) noexcept {
  t->startMs = millisecondClock();
  if (settings.fineTimer) {
    t->fineStart = fineTimerStart();
    t->fineTimerOn = 1;
  }
}

// Fills the rest of a new transaction record for connection `fd`.
void fillTransaction(TRANSDATA *t, int fd, const sockaddr_in &local, const sockaddr_in &peer,
                     int number) noexcept {
  t->socket = fd;
  t->transaction = number;
  t->filterPath = currentFilterPath();
  t->serverAddr = ntohl(local.sin_addr.s_addr);
  t->clientAddr = ntohl(peer.sin_addr.s_addr);
  t->clientPortNum = ntohs(peer.sin_port);
  formatAddress(t->serverAddr, t->serverAddrText);
  formatAddress(t->clientAddr, t->clientAddrText);
  *std::to_chars(t->clientPort, t->clientPort + sizeof t->clientPort - 1, t->clientPortNum).ptr =
      '\0';
  t->netBuffer = 1;
  t->textMode = state.httpMode ? 0 : 1;
}

// Takes back a transaction that never reached a Response thread.
void abandonTransaction(std::unique_ptr<TRANSDATA> t) noexcept {
  close(t->socket);
  t.reset();
  std::lock_guard<std::mutex> lock(stateLock);
  state.counters.clients--;
}

// The local address of an accepted connection; false (the connection closed and the
// error counted) when it cannot be had.
bool localAddressOf(int fd, sockaddr_in &local) noexcept {
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0)
    return true;
  int code = errno;
  if (code == EINVAL)
    listenerError("Getsockname() failed - client went away", 0);
  else
    listenerError("Getsockname() call error, sock_errno()=%d", code);
  close(fd);
  return false;
}

// Counts the new client and gives it the next transaction number. Returns that
// number, and in `wasIdle` whether no other transaction was live.
int countNewClient(bool &wasIdle) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  StatisticsCounters &c = state.counters;
  wasIdle = c.clients == 0;
  c.clients++;
  c.transactions++;
  if (c.peakClients < c.clients)
    c.peakClients = c.clients;
  c.lastAccept = time(nullptr);
  return c.transactions;
}

// The first client after an idle period: the client-limit note starts afresh and the
// filter file is checked when the watchdog has marked the server idle.
void checkAfterIdle() noexcept {
  limitNoted = false;
  if (settings.filterCheckPending && state.diag2)
    diagPrint("Filter check\n");
  (void)checkFilterIfIdle();
}

// Writes the A line. 0, or the audit failure (which closes the server).
int auditAccept(const TRANSDATA *t) noexcept {
  if (!settings.auditAccept)
    return 0;
  if (t->serverAddr == primaryAddress)
    return auditWrite("A %d %s", t->transaction, t->clientAddrText);
  return auditWrite("A %d %s %s", t->transaction, t->clientAddrText, t->serverAddrText);
}

// Hands transaction `t` to a Response thread. The time it spent in the waiting room
// was spent waiting for the client, and counts as such.
void handOver(std::unique_ptr<TRANSDATA> t) noexcept {
  t->readWaitMs += elapsedMs(t.get());
  if (startResponseThread(t) != 0) {
    // The system has no thread to give for the moment (a task limit, memory): this
    // client's connection is closed unserved, as an error of its transaction, and
    // the server goes on after a pause. Stopping the server instead would let
    // anyone who can open enough connections stop it.
    const int number = t->transaction;
    (void)reportError(number, "Unable to start Response thread for transaction %d", number);
    abandonTransaction(std::move(t));
    sleepMs(kFullPauseMs);
    return;
  }
  notifyConnection(+1);
}

// Drops the taken places at the front of the waiting room.
void dropTakenPlaces() noexcept {
  while (!waitingRoom.empty() && waitingRoom.front() == nullptr) {
    waitingRoom.pop_front();
    ++firstWaitingKey;
  }
}

// Lets transaction `t` wait in the room for its request. When its socket cannot be
// watched, a Response thread takes it at once.
void enterWaitingRoom(std::unique_ptr<TRANSDATA> t) noexcept {
  epoll_event watch{};
  // One-shot: once it has fired, the socket stays in the set, silent, until its
  // Response thread closes it, which removes it.
  watch.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  watch.data.u64 = firstWaitingKey + waitingRoom.size();
  if (epoll_ctl(eventSet, EPOLL_CTL_ADD, t->socket, &watch) != 0) {
    handOver(std::move(t));
    return;
  }
  waitingRoom.push_back(std::move(t));
}

// A Response thread takes the waiting connection whose event key is `key`: its bytes
// or its end have come.
void admitWaiting(uint64_t key) noexcept {
  const uint64_t place = key - firstWaitingKey;
  if (key < firstWaitingKey || place >= waitingRoom.size())
    return;
  if (std::unique_ptr<TRANSDATA> t = std::move(waitingRoom[place]))
    handOver(std::move(t));
  dropTakenPlaces();
}

// Response threads take every connection that has waited kWaitingRoomMs, or every
// one with `all`.
void admitLongWaiting(bool all) noexcept {
  if (waitingRoom.empty())
    return;
  const unsigned now = millisecondClock();
  while (!waitingRoom.empty() && (all || now - waitingRoom.front()->startMs >= kWaitingRoomMs)) {
    std::unique_ptr<TRANSDATA> t = std::move(waitingRoom.front());
    waitingRoom.pop_front();
    ++firstWaitingKey;
    // Its watch goes before its thread may close the socket and a new connection
    // take the descriptor's number.
    (void)epoll_ctl(eventSet, EPOLL_CTL_DEL, t->socket, nullptr);
    handOver(std::move(t));
    dropTakenPlaces();
  }
}

// How long the next event wait may last: until the first waiting connection has
// waited its time, or one wait slice when none waits.
int eventWaitMs() noexcept {
  if (waitingRoom.empty())
    return kSelectSliceMs;
  const unsigned waited = millisecondClock() - waitingRoom.front()->startMs;
  return waited >= kWaitingRoomMs ? 0 : static_cast<int>(kWaitingRoomMs - waited);
}

// Waits for the next events: waiting connections whose bytes came are handed over,
// and those that waited their time. Returns 1 when a connection waits to be accepted,
// 0 when none does (a time-out, or a wake-up for a close), -1 when the wait failed
// (with errno).
int waitForConnection() noexcept {
  epoll_event events[kEventsPerWait];
  int n = epoll_wait(eventSet, events, kEventsPerWait, eventWaitMs());
  if (n < 0) {
    const int error = errno;
    admitLongWaiting(false);
    errno = error;
    return error == EINTR ? 0 : -1;
  }
  bool listenReady = false;
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kListenKey)
      listenReady = true;
    else if (events[i].data.u64 == kWakeKey)
      woken = true;
    else
      admitWaiting(events[i].data.u64);
  }
  admitLongWaiting(false);
  return listenReady && !woken ? 1 : 0;
}

// One accepted connection: a transaction record is made, counted, audited and let
// into the waiting room. Returns 0 to go on, -1 to end the thread.
int serveConnection(int fd, const sockaddr_in &peer) noexcept {
  if (state.stopRequested) {
    close(fd);
    return 0;
  }
  acceptRetryAllowed = true;
  sockaddr_in local{};
  if (!localAddressOf(fd, local))
    return 0;
  // The socket has the listening socket's send buffer size: Linux gives an accepted
  // socket the buffer sizes of the socket it was accepted on.
  std::unique_ptr<TRANSDATA> t(new (std::nothrow) TRANSDATA);
  if (t == nullptr) {
    listenerError("Unable to allocate storage for TRANSDATA", 0);
    close(fd);
    return 0;
  }
  startTransactionClocks(t.get());
  bool wasIdle = false;
  int number = countNewClient(wasIdle);
  if (wasIdle)
    checkAfterIdle();
  fillTransaction(t.get(), fd, local, peer, number);
  if (auditAccept(t.get()) != 0) {
    abandonTransaction(std::move(t));
    return -1;
  }
  enterWaitingRoom(std::move(t));
  return 0;
}

// True while the server closes: then the loop accepts nothing and ends once no
// client is live.
bool drainingForClose(bool &finished) noexcept {
  finished = false;
  if (!state.stopRequested)
    return false;
  admitLongWaiting(true);
  int clients = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    clients = state.counters.clients;
  }
  if (clients == 0)
    finished = true;
  else
    sleepMs(kDrainPollMs);
  return true;
}

// True when `limitClients` transactions are live: the first time in a busy period
// the limit is counted and audited, then the loop pauses until a client leaves.
bool pausedAtClientLimit() noexcept {
  int clients = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    clients = state.counters.clients;
  }
  if (clients < settings.limitClients)
    return false;
  if (!limitNoted) {
    limitNoted = true;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      state.counters.limits++;
    }
    if (settings.auditLimit)
      (void)auditWrite("L 0 Maximum clients (%d) exceeded", settings.limitClients.load());
  }
  // Only a transaction that ends frees a slot: the waiting ones go to their threads.
  admitLongWaiting(true);
  waitForFreeSlot(kFullPauseMs);
  return true;
}

// Accepts one waiting connection. Returns its descriptor, -1 to try again, or -2
// when accepting failed twice in a row (reported: the thread ends).
int acceptOne(sockaddr_in &peer) noexcept {
  socklen_t peerLength = sizeof peer;
  int fd =
      accept4(state.listenSocket, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd >= 0)
    return fd;
  int code = errno;
  if (connectionVanished(code))
    return -1;
  if (code == ENOBUFS || code == ENOMEM || code == EMFILE || code == ENFILE) {
    state.socketsExhausted = 1;
    return -1;
  }
  if (acceptRetryAllowed) {
    acceptRetryAllowed = false;
    listenerError("Accept() call retry, sock_errno()=%d", code);
    return -1;
  }
  reportFailure("Accept() call failed twice, sock_errno()=%d", code);
  return -2;
}

// Fits the listen queue to the client limit after SET changed it (listen on a
// listening socket changes only its queue).
void fitListenQueue() noexcept {
  const int wanted = wantedListenQueue();
  if (wanted == listenQueue)
    return;
  listenQueue = wanted;
  if (listen(state.listenSocket, wanted) != 0 && state.diag)
    diagPrint("Listen queue of %d not set, errno=%d\n", wanted, errno);
}

// The accept loop. Returns when the thread is to end. Each pass waits for events
// (which returns at once while connections wait to be accepted, and hands over the
// waiting connections whose requests came) and accepts one connection.
void acceptLoop() noexcept {
  for (;;) {
    bool finished = false;
    if (drainingForClose(finished)) {
      if (finished)
        return;
      continue;
    }
    fitListenQueue();
    if (state.socketsExhausted) {
      listenerError("All sockets in use; connections paused", 0);
      admitLongWaiting(true);
      sleepMs(kExhaustedPauseMs);
      state.socketsExhausted = 0;
      continue;
    }
    // At the client limit a connection counts as waiting (and the limit as reached)
    // only once readiness says so.
    int ready = waitForConnection();
    if (ready < 0)
      listenerError("Select() call retry, sock_errno()=%d", errno);
    if (ready <= 0)
      continue;
    if (pausedAtClientLimit())
      continue;
    sockaddr_in peer{};
    int fd = acceptOne(peer);
    if (fd == -2)
      return;
    if (fd >= 0 && serveConnection(fd, peer) != 0)
      return;
  }
}

} // namespace

int startWaitPause() noexcept {
  if (static_cast<int>(state.startWaitDeadline - monotonicSeconds()) <= 0)
    return 0;
  if (state.diag)
    diagPrint("Pausing for TCP/IP retry\n");
  sleepMs(state.startWaitStep * 1000);
  return 1;
}

unsigned primaryHostAddress() noexcept {
  // The interface of the default route, from the kernel's routing table.
  char routeInterface[IF_NAMESIZE + 1] = "";
  if (FILE *routes = fopen("/proc/net/route", "r")) {
    char line[256];
    char name[64];
    unsigned destination = 0;
    unsigned mask = 0;
    unsigned flags = 0;
    while (fgets(line, sizeof line, routes) != nullptr) {
      if (sscanf(line, "%63s %x %*x %x %*d %*d %*d %x", name, &destination, &flags, &mask) == 4 &&
          destination == 0 && mask == 0 && (flags & 1) != 0) {
        if (strlen(name) < sizeof routeInterface)
          memcpy(routeInterface, name, strlen(name) + 1);
        break;
      }
    }
    fclose(routes);
  }
  unsigned routed = 0;
  unsigned first = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
        continue;
      unsigned address =
          ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
      if ((address >> 24) == 127)
        continue;
      if (first == 0)
        first = address;
      if (routed == 0 && routeInterface[0] != '\0' && strcmp(entry->ifa_name, routeInterface) == 0)
        routed = address;
    }
    freeifaddrs(list);
  }
  if (routed != 0)
    return routed;
  if (first != 0)
    return first;
  return INADDR_LOOPBACK;
}

void *runThread(void *) noexcept {
  if (settings.auditActive)
    (void)auditOpen();
  if (!state.protocolGiven && settings.auditInfo)
    (void)auditWrite("I 0 No protocol specified on startup; GOPHER assumed");
  if (!state.gmtSet && settings.auditInfo)
    (void)auditWrite("I 0 No TZ environment variable set; GMT unavailable");
  int wait = settings.limitStartWait;
  state.startWaitStep = wait >= 1 && wait <= 4 ? wait : 5;
  state.startWaitDeadline = monotonicSeconds() + static_cast<unsigned>(wait);

  if (openListenSocket() == 0) {
    primaryAddress = primaryHostAddress();
    char primaryText[16];
    formatAddress(primaryAddress, primaryText);
    int rc = 0;
    if (settings.auditActive)
      rc = auditWrite("P %d %s %s", state.counters.transactions.load(), primaryText,
                      settings.serverPort);
    if (rc == 0) {
      if (state.diag) {
        std::shared_ptr<const std::string> path = currentFilterPath();
        diagPrint("Using filter: '%s'\n", path ? path->c_str() : "");
      }
      if (state.diag) {
        diagPrint("Using data directory: '%s'\n", dataDirCopy().c_str());
        diagPrint("Waiting for clients\n");
      }
      notifyConnection(0);
      acceptLoop();
      // After a failure that ends the loop, the connections still waiting are
      // served as those already handed over are.
      admitLongWaiting(true);
    }
  }
  closeNetworkSide();
  {
    std::lock_guard<std::mutex> guard(endMutex);
    runThreadEnded = true;
  }
  notifyConnection(0);
  return nullptr;
}

int startRunThread() noexcept {
  if (runThreadStarted)
    return -1;
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kRunStackBytes);
  int rc = pthread_create(&runThreadHandle, &attributes, runThread, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0)
    return -1;
  runThreadStarted = true;
  return 0;
}

int stopRunThread(int waitMs) noexcept {
  if (!runThreadStarted)
    return 0;
  if (wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t written = write(wakeFd, &one, sizeof one);
    (void)written;
  }
  for (int waited = 0;; waited += 10) {
    {
      std::lock_guard<std::mutex> guard(endMutex);
      if (runThreadEnded)
        break;
    }
    if (waited >= waitMs)
      return -1;
    sleepMs(10);
  }
  pthread_join(runThreadHandle, nullptr);
  runThreadStarted = false;
  return 0;
}

void listenerTeardown() noexcept {
  {
    std::lock_guard<std::mutex> guard(endMutex);
    if (runThreadStarted && !runThreadEnded) {
      // The Run thread still drains; it closes the network side itself when it ends.
      (void)auditClose();
      return;
    }
  }
  (void)auditClose();
  closeNetworkSide();
}
