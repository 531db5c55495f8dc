// A small closed-loop load generator for Kestrum's benchmarks.
//
//   loadgen HOST PORT CONCURRENCY SECONDS REQUEST
//
// Each of CONCURRENCY threads connects, sends REQUEST (C escapes \r \n \t are
// understood), reads until the server closes the connection, and starts again, for
// SECONDS seconds. Prints one line: requests per second, the 50th and 99th percentile
// latency in milliseconds, failures, and the mean response size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

struct Result {
  std::vector<double> latencies;
  long failures = 0;
  long long bytes = 0;
};

long oneRequest(const sockaddr_in &address, const std::string &request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  long total = -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    total = 0;
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        total = -1;
        break;
      }
      if (n == 0)
        break;
      total += n;
    }
  }
  close(fd);
  return total > 0 ? total : -1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: loadgen HOST PORT CONCURRENCY SECONDS REQUEST\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &address.sin_addr);
  const int concurrency = std::max(1, std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  const std::string request = unescape(argv[5]);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<Result> results(static_cast<size_t>(concurrency));
  std::vector<std::thread> threads;
  for (auto &result : results) {
    threads.emplace_back([&result, &address, &request, end] {
      while (Clock::now() < end) {
        const auto begin = Clock::now();
        const long bytes = oneRequest(address, request);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (bytes < 0) {
          ++result.failures;
          continue;
        }
        result.latencies.push_back(ms);
        result.bytes += bytes;
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long failures = 0;
  long long bytes = 0;
  for (const auto &result : results) {
    all.insert(all.end(), result.latencies.begin(), result.latencies.end());
    failures += result.failures;
    bytes += result.bytes;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&all](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("requests/s %.0f  p50 %.2f ms  p99 %.2f ms  failures %ld  bytes/response %lld\n",
              static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99),
              failures, all.empty() ? 0 : bytes / static_cast<long long>(all.size()));
  return 0;
}
