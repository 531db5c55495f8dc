/*
 * Builds an HTTP response header from a transaction and the settings and sends it through
 * netWrite, and sends text lines ended with CRLF. The status line comes from statusText, else
 * statusLine, else "200 OK". The automatic fields follow unless noAutoHeader is set, then every
 * added line and the blank line that ends the header.
 */
#include "net/response_header.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/helpers.h"
#include "net/net_io.h"

namespace {

// Appends "<name>: <HTTP date>\r\n".
void appendDateLine(std::string &header, const char *name, time_t when) {
  header.append(name).append(": ").append(formatHttpDate(when).c_str()).append("\r\n");
}

// The whole header text as the transaction and the settings describe it.
std::string buildHeader(const TRANSDATA *t, const char *contentType, int64_t length) {
  std::string header;
  if (t->statusText != nullptr)
    header.append("HTTP/1.0 ").append(t->statusText).append("\r\n");
  else if (!t->statusLine.empty())
    header.append(t->statusLine).append("\r\n");
  else
    header.append("HTTP/1.0 200 OK\r\n");

  if (!t->noAutoHeader) {
    header.append("Server: ").append(settings.serverSoftware).append("\r\n");
    if (state.gmtSet)
      appendDateLine(header, "Date", time(nullptr));
    if (state.test) {
      header.append("Message-ID: <").append(settings.startStamp).append(".");
      header.append(settings.serverPort).append(".").append(std::to_string(t->transaction));
      header.append("@").append(t->serverAddrText).append(">\r\n");
    }
    if (contentType[0] != '\0')
      header.append("Content-Type: ").append(contentType).append("\r\n");
    // A negative length leaves out Content-Length. A length of 0 writes "Content-Length: 0" but no
    // Content-Transfer-Encoding line.
    if (length >= 0)
      header.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    if (length > 0)
      header.append("Content-Transfer-Encoding: binary\r\n");
    if (t->expires > 0)
      appendDateLine(header, "Expires", t->expires);
    if (t->lastModified > 0)
      appendDateLine(header, "Last-Modified", t->lastModified);
  }

  for (const std::string &line : t->addedLines)
    header.append(line).append("\r\n");
  header.append("\r\n");
  return header;
}

} // namespace

int sendResponseHeader(TRANSDATA *t, const char *contentType, int64_t length) noexcept {
  // Without fullRequest nothing is sent and 0 is returned.
  if (!t->fullRequest)
    return 0;
  if (contentType == nullptr)
    contentType = "";
  if (state.diag2)
    diagPrint("%d: Send header: type '%s', for length '%" PRId64 "'\n", t->transaction, contentType,
              length);
  std::string header;
  // Building the header can throw on allocation. The function is noexcept, so the exception is
  // caught here rather than allowed to end the process.
  try {
    header = buildHeader(t, contentType, length);
  } catch (const std::bad_alloc &) {
    reportError(t, "Out of memory for header");
    return -5;
  }
  // A body of known length follows at once (or the connection closes), so the
  // header waits to leave with its first bytes.
  return netWrite(t, header.data(), header.size(), length > 0);
}

int sendLine(TRANSDATA *t, const char *text) noexcept {
  size_t length = strlen(text);
  if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n')
    return netWrite(t, text, length);
  // A short line goes out with its line end in one send.
  char line[2048];
  // For example, a 2046-byte text fits with its CRLF in the 2048-byte buffer and leaves in one
  // send. A 2047-byte text goes out as two sends: the text, then CRLF.
  if (length + 2 <= sizeof line) {
    memcpy(line, text, length);
    memcpy(line + length, "\r\n", 2);
    return netWrite(t, line, length + 2);
  }
  int rc = netWrite(t, text, length);
  if (rc != 0)
    return rc;
  return netWrite(t, "\r\n", 2);
}
