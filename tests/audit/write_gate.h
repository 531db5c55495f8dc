// Audit writes that each wait until the test has let that many through, so that a
// test can hold a write under way (and then the next) while other threads' lines meet
// it. Each write that goes through is kept in `writes` and then made on the file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audit/audit_file.h"

struct WriteGate {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int entered = 0;
  static inline int allowed = 0;
  static inline std::vector<std::string> writes;

  // Makes every audit write go through the gate, which is closed.
  static void install() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = allowed = 0;
      writes.clear();
    }
    auditSystemCalls().write = write;
  }
  static ssize_t write(int fd, const void *data, size_t size) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      const int mine = ++entered;
      changed.notify_all();
      changed.wait(lock, [mine] { return allowed >= mine; });
      writes.emplace_back(static_cast<const char *>(data), size);
    }
    return ::write(fd, data, size);
  }
  // Lets the first `count` writes through.
  static void allow(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    allowed = count;
    changed.notify_all();
  }
  static void allowAll() { allow(INT_MAX); }
  // Waits (up to 10 s) until `count` writes have reached the gate.
  static bool haveEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [count] { return entered >= count; });
  }
  // Everything that went through, in order.
  static std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string &write : writes)
      all += write;
    return all;
  }
};
