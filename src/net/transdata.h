// The per-connection records: `TRANSDATA` (one per live transaction), `HeaderLine`
// (a request header line or an added response header line), `NETDATA` (the
// connection's receive buffer) and `WatchRecord` (the watchdog's entry for a
// transaction).
//
// A `TRANSDATA` is allocated zeroed by the Run thread at accept, owned from then on
// by its Response thread, and freed by `endTransaction`. Only its halt fields
// (`haltRequested`, `limitKind`, `limitValue`, `rexxHaltSent`) are written by other
// threads, under `stateLock`.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/server_state.h"

// A reading of the fine timer.
using FineTime = std::chrono::steady_clock::time_point;

struct HeaderLine {
  HeaderLine *prev;
  HeaderLine *next;
  int length;   // length of text
  char text[1]; // the line, NUL-terminated, stored in the same allocation
};

struct NETDATA {
  int socket;        // the connection's socket (copied from TRANSDATA::socket)
  char *readPos;     // next byte not yet handed to a reader
  char *readEnd;     // end of the bytes received
  char buffer[1001]; // receive buffer; each receive asks for at most 1000 bytes
  Flag lineEndDue;   // a line of exactly the asked length was returned: a line end
                     // that follows it still belongs to it
};

struct TRANSDATA {
  int transaction;          // transaction number
  unsigned serverAddr;      // local IPv4 address, first octet in the high byte
  unsigned clientAddr;      // client's IPv4 address, same order
  unsigned clientPortNum;   // client's port
  unsigned startMs;         // coarse millisecond clock at accept
  FineTime fineStart;       // fine timer at accept
  int threadId;             // index of this transaction's Response thread
  pthread_t responseThread; // the Response thread, signalled to halt its filter
  char serverAddrText[16];  // "%d.%d.%d.%d" (SERVERADDR)
  char clientAddrText[16];  // "%d.%d.%d.%d" (CLIENTADDR)
  char clientPort[8];       // "%d" (CLIENTPORT)
  const char *filterName;   // full path of this transaction's filter
  int socket;               // the connection
  HeaderLine *headerFirst;  // request header lines, in arrival order
  HeaderLine *headerLast;   //
  char *bodyBuffer;         // owned: request body read by READ
  char *selector;           // HTTP: decoded path; Gopher: line up to first TAB
  unsigned bytesRead;       // bytes received
  unsigned requestBytes;    // bytes of request line and header, 2 per line end
  time_t ifModifiedSince;   // If-Modified-Since (FILE)
  HeaderLine *addFirst;     // owned: response lines added by HEADER ADD
  HeaderLine *addLast;      //
  const char *statusText;   // not owned: status after "HTTP/1.0 " (FILE)
  char *statusLine;         // owned: whole status line (RESPONSE)
  char *sendName;           // owned: SEND's name
  unsigned bytesSent;       // bytes sent
  time_t lastModified;      // Last-Modified line when above 0
  time_t expires;           // Expires line when above 0
  NETDATA *net;             // owned: receive buffer (netOpen / netClose)
  int responseMs;           // ms to first byte sent, less client wait
  int readWaitAtResponse;   // readWaitMs at the first byte sent
  int readWaitMs;           // ms spent waiting for client data
  int limitValue;           // amount shown in the L line (s or kB)
  int limitKind;            // -1 inactive, -2 total, -3 header, -4 body
  int lastElapsedMs;        // last elapsed time handed out
  Flag fullRequest;         // request line had a protocol word
  Flag isGet;               // method GET
  Flag isHead;              // method HEAD
  Flag headerRead;          // request header read (or there is none)
  Flag bodyRead;            // READ BODY done
  char method[26];          // method word (CLIENTMETHOD)
  char protocol[12];        // protocol word (CLIENTPROTOCOL)
  Flag responseStarted;     // first byte sent
  Flag noBody;              // send the header only
  Flag sendFailed;          // a send failed
  Flag completed;           // completeResponse has run
  Flag noAutoHeader;        // HEADER NOAUTO
  Flag textMode;            // Gopher text mode: ends with "."
  Flag sendActive;          // a SEND is in progress
  Flag netBuffer;           // NETBUFFER
  Flag haltRequested;       // a halt was asked for (stateLock)
  Flag halted;              // the halt was noticed
  Flag rexxHaltSent;        // the interpreter was asked to halt (stateLock)
  Flag fineTimerOn;         // this transaction uses the fine timer
};

struct WatchRecord {
  WatchRecord *next;   // next record
  TRANSDATA *trans;    // the transaction
  int transaction;     // its number; records are found by it
  unsigned lastBytes;  // bytesSent + bytesRead when last seen to change
  time_t startTime;    // when the transaction registered
  time_t lastActivity; // when its byte count last changed
};

// Counts an error in responding to t (null: the server itself) and writes its E line;
// the transaction-record form of the audit library's `reportError`.
int reportError(const TRANSDATA *t, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
