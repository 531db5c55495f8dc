// A small closed-loop load generator for Kestrum's benchmarks.
//
//   loadgen HOST PORT CONCURRENCY SECONDS REQUEST
//
// Keeps CONCURRENCY connections busy from one thread (epoll): each connects, sends
// REQUEST (C escapes \r \n \t are understood), reads until the server closes the
// connection, and starts again, for SECONDS seconds. One thread keeps the client's
// own cost low, so that on a small machine most of the CPU is left to the server.
// Prints one line: requests per second, the 50th and 99th percentile latency in
// milliseconds, failures, and the mean response size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string unescape(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '\\' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    out += *p == 'r' ? '\r' : *p == 'n' ? '\n' : *p == 't' ? '\t' : *p;
  }
  return out;
}

// One connection slot of the closed loop.
struct Slot {
  int fd = -1;
  bool sent = false;
  long bytes = 0;
  Clock::time_point begin;
};

struct Load {
  sockaddr_in address{};
  std::string request;
  int epoll = -1;
  std::vector<double> latencies;
  long failures = 0;
  long long bytes = 0;
};

// Starts a new request on `slot`: a non-blocking connect, completed by EPOLLOUT.
// False when no socket could be had (counted as a failure).
bool start(Load &load, Slot &slot) {
  slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (slot.fd < 0) {
    ++load.failures;
    return false;
  }
  slot.sent = false;
  slot.bytes = 0;
  slot.begin = Clock::now();
  const int rc =
      connect(slot.fd, reinterpret_cast<const sockaddr *>(&load.address), sizeof load.address);
  if (rc != 0 && errno != EINPROGRESS) {
    close(slot.fd);
    slot.fd = -1;
    ++load.failures;
    return false;
  }
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  event.data.ptr = &slot;
  epoll_ctl(load.epoll, EPOLL_CTL_ADD, slot.fd, &event);
  return true;
}

// Ends the request on `slot`: counted when the server answered and closed.
void finish(Load &load, Slot &slot, bool ok) {
  epoll_ctl(load.epoll, EPOLL_CTL_DEL, slot.fd, nullptr);
  close(slot.fd);
  slot.fd = -1;
  if (!ok || slot.bytes == 0) {
    ++load.failures;
    return;
  }
  load.latencies.push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - slot.begin).count());
  load.bytes += slot.bytes;
}

// Handles readiness on `slot`; true when the request has ended.
bool step(Load &load, Slot &slot, unsigned events) {
  if (!slot.sent) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
      finish(load, slot, false);
      return true;
    }
    if ((events & EPOLLOUT) == 0)
      return false;
    const ssize_t n = send(slot.fd, load.request.data(), load.request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(load.request.size())) {
      finish(load, slot, false);
      return true;
    }
    slot.sent = true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &slot;
    epoll_ctl(load.epoll, EPOLL_CTL_MOD, slot.fd, &event);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      slot.bytes += n;
      continue;
    }
    if (n == 0) {
      finish(load, slot, true);
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
    if (errno == EINTR)
      continue;
    finish(load, slot, false);
    return true;
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: loadgen HOST PORT CONCURRENCY SECONDS REQUEST\n");
    return 2;
  }
  Load load;
  load.address.sin_family = AF_INET;
  load.address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &load.address.sin_addr);
  const int concurrency = std::max(1, std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  load.request = unescape(argv[5]);
  load.epoll = epoll_create1(EPOLL_CLOEXEC);
  load.latencies.reserve(1 << 20);

  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  std::vector<Slot> slots(static_cast<size_t>(concurrency));
  int active = 0;
  for (Slot &slot : slots)
    active += start(load, slot) ? 1 : 0;
  std::vector<epoll_event> events(static_cast<size_t>(concurrency));
  bool running = true;
  while (active > 0) {
    const int n = epoll_wait(load.epoll, events.data(), concurrency, 1000);
    if (n < 0 && errno != EINTR)
      break;
    if (running && Clock::now() >= end)
      running = false;
    for (int i = 0; i < n; ++i) {
      Slot &slot = *static_cast<Slot *>(events[static_cast<size_t>(i)].data.ptr);
      if (slot.fd < 0 || !step(load, slot, events[static_cast<size_t>(i)].events))
        continue;
      --active;
      if (running)
        active += start(load, slot) ? 1 : 0;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> &all = load.latencies;
  std::sort(all.begin(), all.end());
  auto percentile = [&all](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("requests/s %.0f  p50 %.3f ms  p99 %.3f ms  failures %ld  bytes/response %lld  "
              "p99.9 %.3f ms  max %.3f ms\n",
              static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99),
              load.failures, all.empty() ? 0 : load.bytes / static_cast<long long>(all.size()),
              percentile(0.999), all.empty() ? 0.0 : all.back());
  return 0;
}
