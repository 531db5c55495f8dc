// The pool of Response threads and the audit's C lines: a thread whose last C line is
// not on disk yet passes it on, and is the first to be handed the next transaction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audit/audit_file.h"
#include "audit/write_gate.h"
#include "commands/file_cache.h"
#include "core/server_state.h"
#include "net/transdata.h"
#include "server/response_thread.h"

namespace {

// Audit writes go to /dev/null, through the gate.
struct GatedAudit {
  GatedAudit() {
    auditSystemCalls().open = [](const char *, int, mode_t) {
      return ::open("/dev/null", O_WRONLY);
    };
    auditSystemCalls().flock = [](int, int) { return 0; };
    WriteGate::install();
    EXPECT_EQ(auditOpen(), 0);
  }
  ~GatedAudit() {
    WriteGate::allowAll();
    (void)auditClose();
    resetAuditSystemCalls();
  }
  GatedAudit(const GatedAudit &) = delete;
  GatedAudit &operator=(const GatedAudit &) = delete;
};

// Waits (up to 10 s) until `count` pooled threads are idle.
bool idleThreadsReach(int count) {
  for (int i = 0; i < 1000; ++i) {
    if (idleResponseThreads() == count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A client whose connection is handed to the pool at once; the thread that takes it
// waits for the request, for the cached selector "x", which it answers from the file
// cache.
struct Client {
  int peer = -1;
  explicit Client(int transaction) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    auto t = std::make_unique<TRANSDATA>();
    t->socket = fds[0];
    t->transaction = transaction;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      ++state.counters.clients;
    }
    EXPECT_EQ(startResponseThread(t), 0);
  }
  ~Client() { close(peer); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Sends the request and returns the whole response, up to the server's close (at
  // most 10 s).
  std::string response() const {
    const std::string request = "GET /x HTTP/1.0\r\n\r\n";
    EXPECT_EQ(write(peer, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string all;
    char chunk[4096];
    for (;;) {
      pollfd ready{peer, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1)
        return all + "[timed out]";
      ssize_t n = read(peer, chunk, sizeof chunk);
      if (n <= 0)
        return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }
};

TEST(ResponsePool, AThreadWhoseCompletionLineIsOwedServesTheNextTransaction) {
  char directory[] = "/tmp/kestrum-pool-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/page.txt";
  FILE *page = fopen(file.c_str(), "w");
  ASSERT_NE(page, nullptr);
  fputs("hello", page);
  fclose(page);
  state.httpMode = 1;
  state.fastFile = 1;
  settings.auditComplete = 1;
  {
    TRANSDATA key;
    key.selector = "x";
    ASSERT_TRUE(fileCacheStore(&key, ("TYPE text/plain NAME " + file).c_str()));
  }
  GatedAudit audit;
  ASSERT_TRUE(idleThreadsReach(0));

  // One write is under way; a thread that writes the round for C lines then waits
  // behind it and holds its own write.
  std::thread other([] { (void)auditWrite("E 1 under way"); });
  ASSERT_TRUE(WriteGate::haveEntered(1));
  std::thread round([] {
    (void)auditWriteLater("C 0 round");
    (void)auditPassOn();
  });
  WriteGate::allow(1);
  ASSERT_TRUE(WriteGate::haveEntered(2));

  // Transaction 1's C line waits for the next round; its thread goes idle.
  {
    Client first(1);
    EXPECT_NE(first.response().find("hello"), std::string::npos);
  }
  ASSERT_TRUE(idleThreadsReach(1));
  // Transaction 2 goes to that thread, its line still owed: no other is started.
  {
    Client second(2);
    EXPECT_EQ(idleResponseThreads(), 0);
    EXPECT_NE(second.response().find("hello"), std::string::npos);
  }
  ASSERT_TRUE(idleThreadsReach(1));
  EXPECT_EQ(WriteGate::text().find(" C 1 "), std::string::npos) << WriteGate::text();

  // Once the writes go through, both lines are written by the next round, in order.
  WriteGate::allowAll();
  round.join();
  other.join();
  std::string lines;
  for (int i = 0; i < 1000 && (lines = WriteGate::text()).find(" C 2 ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t one = lines.find(" C 1 ");
  const size_t two = lines.find(" C 2 ");
  ASSERT_NE(one, std::string::npos) << lines;
  ASSERT_NE(two, std::string::npos) << lines;
  EXPECT_LT(one, two) << lines;

  flushFileCache();
  state.httpMode = 0;
  state.fastFile = 0;
  unlink(file.c_str());
  rmdir(directory);
}

} // namespace
