// Shared helpers of the network tests: a connection (a socketpair, or TCP over
// loopback) with a zeroed TRANSDATA on one end, and a capture of the audit lines
// written meanwhile.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "audit/audit_file.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"

// Every audit line written while it exists; the file itself is /dev/null.
class AuditCapture {
public:
  AuditCapture() {
    text().clear();
    auditSystemCalls().open = [](const char *, int, mode_t) {
      return ::open("/dev/null", O_WRONLY);
    };
    auditSystemCalls().write = [](int, const void *data, size_t size) -> ssize_t {
      text().append(static_cast<const char *>(data), size);
      return static_cast<ssize_t>(size);
    };
    // /dev/null is one file for every process: test programs running side by side
    // must not find it locked by each other.
    auditSystemCalls().flock = [](int, int) { return 0; };
    EXPECT_EQ(auditOpen(), 0);
  }
  ~AuditCapture() {
    (void)auditClose();
    resetAuditSystemCalls();
  }
  AuditCapture(const AuditCapture &) = delete;
  AuditCapture &operator=(const AuditCapture &) = delete;

  // The captured lines so far (pending A, I and S lines are flushed first).
  static std::string lines() {
    (void)auditFlush();
    return text();
  }

private:
  static std::string &text() {
    static std::string captured;
    return captured;
  }
};

// One end of a connection served as transaction 7; the test plays the client on
// the other end.
class Connection {
public:
  // A socketpair, or with `tcp` a TCP connection over 127.0.0.1 whose client end
  // receives into a buffer of `clientBuffer` bytes (0: the system's default).
  explicit Connection(bool tcp = false, int clientBuffer = 0) {
    int fds[2] = {-1, -1};
    if (tcp)
      connectOverLoopback(fds, clientBuffer);
    else
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    owned = std::make_unique<TRANSDATA>();
    t = owned.get();
    t->socket = fds[0];
    t->transaction = 7;
    peer = fds[1];
    EXPECT_EQ(netOpen(t), 0);
  }
  ~Connection() {
    if (t != nullptr)
      netClose(t);
    if (peer >= 0)
      close(peer);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // The client sends bytes (small enough for the socket buffer).
  void clientSends(std::string_view bytes) const {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The client goes away.
  void clientCloses() {
    close(peer);
    peer = -1;
  }
  // Everything the server has sent so far that the client can read now.
  std::string clientReceives() const {
    std::string all;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0)
        return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<TRANSDATA> owned; // the transaction, until endTransaction takes it
  TRANSDATA *t = nullptr;
  int peer = -1;

private:
  // fds[0] the server's end, fds[1] the client's.
  static void connectOverLoopback(int fds[2], int clientBuffer) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (clientBuffer > 0) // before the connection, so that the window it offers fits
      setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &clientBuffer, sizeof clientBuffer);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(fds[0], 0);
  }
};

// Restores the real system calls of the network layer when it goes.
struct NetCallsGuard {
  ~NetCallsGuard() { netCalls = systemNetCalls(); }
};
