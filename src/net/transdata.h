// The per-connection records: `TRANSDATA` (one per live transaction), `NETDATA` (the
// connection's receive buffer) and `WatchRecord` (the watchdog's entry for a
// transaction).
//
// A `TRANSDATA` is made by the Run thread at accept (`std::make_unique`, every field
// at its zero value), owned from then on by its Response thread, and destroyed by
// `endTransaction`; it owns everything it points at. Other threads touch only its
// atomic members and the fields marked (watchMutex): the watchdog writes the halt
// request (`haltRequested`, with `limitKind`, `limitValue` and `rexxHaltSent`) and
// reads the byte counts; the halt signal handler reads `haltRequested`. A
// transaction whose filter goes on after a halt has its connection shut down by the
// watchdog, under `watchMutex`, until `netClose` takes the socket back.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/server_state.h"

// A reading of the fine timer.
using FineTime = std::chrono::steady_clock::time_point;

// The receive side of a connection, made by `netOpen` and dropped by `netClose`.
struct NETDATA {
  int socket = -1;         // the connection's socket (copied from TRANSDATA::socket)
  char *readPos = nullptr; // next byte not yet handed to a reader
  char *readEnd = nullptr; // end of the bytes received
  char buffer[1001] = {};  // receive buffer; each receive asks for at most 1000 bytes
  Flag lineEndDue = 0;     // a line of exactly the asked length was returned: a line
                           // end that follows it still belongs to it
};

struct TRANSDATA {
  // Identity and connection, filled by the Run thread before the handover.
  int transaction = 0;                           // transaction number
  unsigned serverAddr = 0;                       // local IPv4 address, first octet high
  unsigned clientAddr = 0;                       // client's IPv4 address, same order
  unsigned clientPortNum = 0;                    // client's port
  char serverAddrText[16] = "";                  // "%d.%d.%d.%d" (SERVERADDR)
  char clientAddrText[16] = "";                  // "%d.%d.%d.%d" (CLIENTADDR)
  char clientPort[8] = "";                       // "%d" (CLIENTPORT)
  std::shared_ptr<const std::string> filterPath; // full path of this transaction's filter
  int socket = -1;                               // the connection
  int threadId = 0;                              // index of its Response thread
  pthread_t responseThread{};                    // that thread, signalled to halt its filter

  // Clocks.
  unsigned startMs = 0;  // coarse millisecond clock at accept
  FineTime fineStart{};  // fine timer at accept
  Flag fineTimerOn = 0;  // this transaction uses the fine timer
  int lastElapsedMs = 0; // last elapsed time handed out

  // The request.
  std::unique_ptr<NETDATA> net;         // receive buffer (netOpen / netClose)
  char method[26] = "";                 // method word (CLIENTMETHOD), at most 25
  char protocol[12] = "";               // protocol word (CLIENTPROTOCOL), at most 11
  std::string selector;                 // HTTP: decoded path; Gopher: line up to first TAB
  Flag fullRequest = 0;                 // request line had a protocol word
  Flag isGet = 0;                       // method GET
  Flag isHead = 0;                      // method HEAD
  Flag headerRead = 0;                  // request header read (or there is none)
  std::vector<std::string> headerLines; // request header lines, in arrival order
  unsigned requestBytes = 0;            // bytes of request line and header, 2 per line end
  time_t ifModifiedSince = 0;           // If-Modified-Since (FILE)
  Flag bodyRead = 0;                    // READ BODY done
  std::vector<char> body;               // request body read by READ

  // The response.
  const char *statusText = nullptr;    // not owned, static: status after "HTTP/1.0 " (FILE)
  std::string statusLine;              // whole status line (RESPONSE); empty when none
  std::vector<std::string> addedLines; // response lines added by HEADER ADD
  std::string sendName;                // SEND's name
  time_t lastModified = 0;             // Last-Modified line when above 0
  time_t expires = 0;                  // Expires line when above 0
  Flag responseStarted = 0;            // first byte sent
  Flag noBody = 0;                     // send the header only
  Flag sendFailed = 0;                 // a send failed
  Flag connectionEndAudited = 0;       // the N line of a lost connection was written
  Flag completed = 0;                  // completeResponse has run
  Flag noAutoHeader = 0;               // HEADER NOAUTO
  Flag textMode = 0;                   // Gopher text mode: ends with "."
  Flag sendActive = 0;                 // a SEND is in progress
  Flag netBuffer = 0;                  // NETBUFFER
  int responseMs = 0;                  // ms to first byte sent, less client wait
  int readWaitAtResponse = 0;          // readWaitMs at the first byte sent
  int readWaitMs = 0;                  // ms spent waiting for client data

  // Shared with the watchdog and the halt signal handler.
  std::atomic<unsigned> bytesRead{0}; // bytes received
  std::atomic<unsigned> bytesSent{0}; // bytes sent
  std::atomic<int> limitValue{0};     // amount shown in the L line (s or kB)
  std::atomic<int> limitKind{0};      // the `limit_kind` that halted the transaction
  std::atomic<Flag> haltRequested{0}; // a halt was asked for; set last, after the kind
  std::atomic<Flag> rexxHaltSent{0};  // the interpreter was asked to halt
  Flag halted = 0;                    // the halt was noticed (own thread only)
  Flag socketReleased = 0;            // (watchMutex) `netClose` is closing the socket: the
                                      // watchdog no longer touches it
  std::atomic<Flag> limitAudited{0};  // the watchdog cut the connection off and wrote the
                                      // L line itself, since the filter did not stop
};

struct WatchRecord {
  WatchRecord *next;   // next record
  TRANSDATA *trans;    // the transaction
  int transaction;     // its number; records are found by it
  unsigned lastBytes;  // bytesSent + bytesRead when last seen to change
  time_t startTime;    // when the transaction registered
  time_t lastActivity; // when its byte count last changed
  time_t haltedAt;     // when the watchdog first saw it halted; 0 while it is not
  Flag cutOff;         // its connection was cut off because its filter did not stop
};

// Counts an error in responding to t (null: the server itself) and writes its E line;
// the transaction-record form of the audit library's `reportError`.
int reportError(const TRANSDATA *t, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
