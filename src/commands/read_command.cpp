#include "commands/read_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/file_command.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "net/watchdog.h"
#include "rexx/filter.h"

namespace {

struct FileCloser {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};
using WrittenFile = std::unique_ptr<std::FILE, FileCloser>;

// What the words of a READ command asked for.
struct ReadRequest {
  bool body = false;                   // BODY given
  bool header = false;                 // HEADER given
  bool file = false;                   // FILE given: the file form
  bool append = false;                 // APPEND given
  char lastKeyword[kWordMax + 1] = ""; // VAR or NAME as the command gave it
};

// Reads the keywords up to VAR or NAME. Returns 0 or the refusal's code (reported).
int readKeywords(TRANSDATA *t, char *operands, ReadRequest &request) noexcept {
  char word[kWordMax + 1];
  for (;;) {
    nextWord(operands, word);
    std::strcpy(request.lastKeyword, word);
    upperCase(word);
    if (std::strcmp(word, "BODY") == 0) {
      request.body = true;
    } else if (std::strcmp(word, "HEADER") == 0) {
      request.header = true;
    } else if (std::strcmp(word, "FILE") == 0) {
      request.file = true;
    } else if (std::strcmp(word, "APPEND") == 0) {
      if (!request.file) {
        reportError(t, "APPEND found without FILE, on READ command");
        return 22;
      }
      request.append = true;
    } else if (std::strcmp(word, "VAR") == 0) {
      if (request.file) {
        reportError(t, "VAR found after FILE, on READ command");
        return 22;
      }
      return 0;
    } else if (std::strcmp(word, "NAME") == 0) {
      if (request.file)
        return 0;
      reportError(t, "NAME found without FILE, on READ command");
      return 22;
    } else if (word[0] == '\0') {
      reportError(t, "Neither FILE NAME nor VAR were specified on READ");
      return 22;
    } else {
      reportError(t, "Unknown READ keyword '%s'", word);
      return 22;
    }
  }
}

// The body's length from its Content-Length line: 0 and `length` set, or the
// refusal's code (reported), or the halt for a body above `limitBody`.
int bodyLength(TRANSDATA *t, int &length) noexcept {
  const char *value = findHeaderField(t, "Content-Length", 1);
  if (value == nullptr) {
    reportError(t, "No Content-Length found for READ BODY");
    return 50;
  }
  char word[kWordMax + 1];
  size_t n = 0;
  while (n < kWordMax && value[n] != '\0' && value[n] != ' ' && value[n] != '\t') {
    word[n] = value[n];
    ++n;
  }
  word[n] = '\0';
  length = parseInteger(word);
  if (length == kBadNumber || length < 0) {
    reportError(t, "Bad Content-Length value '%s' received for READ BODY\n", word);
    return 51;
  }
  if (length > settings.limitBody)
    return haltTransaction(t, -4, settings.limitBody / 1000);
  return 0;
}

// Replaces the transaction's READ buffer by one of `size` bytes (none for 0).
bool newBodyBuffer(TRANSDATA *t, size_t size) noexcept {
  std::free(t->bodyBuffer);
  t->bodyBuffer = nullptr;
  if (size == 0)
    return true;
  t->bodyBuffer = static_cast<char *>(std::malloc(size));
  return t->bodyBuffer != nullptr;
}

// Copies every request header line, each with CR LF, into the READ buffer.
size_t copyHeaderLines(TRANSDATA *t) noexcept {
  size_t used = 0;
  for (const HeaderLine *line = t->headerFirst; line != nullptr; line = line->next) {
    std::memcpy(t->bodyBuffer + used, line->text, static_cast<size_t>(line->length));
    used += static_cast<size_t>(line->length);
    std::memcpy(t->bodyBuffer + used, "\r\n", 2);
    used += 2;
  }
  return used;
}

// Reads `length` bytes of body into the buffer or, block by block, into the file.
// Returns 0, a network code, or 1 when a file write fell short.
int receiveBody(TRANSDATA *t, std::FILE *file, int length) noexcept {
  char *position = t->bodyBuffer;
  int remaining = length;
  while (remaining > 0) {
    const int n = remaining < kReadBlock ? remaining : kReadBlock;
    const int rc = netReadExact(t, position, n);
    if (rc < 0)
      return rc;
    if (file == nullptr)
      position += n;
    else if (std::fwrite(position, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n))
      return 1;
    remaining -= n;
  }
  return 0;
}

} // namespace

int readCommand(TRANSDATA *t, char *operands) noexcept {
  ReadRequest request;
  int rc = readKeywords(t, operands, request);
  if (rc != 0)
    return rc;
  if (request.body && request.header) {
    reportError(t, "Both BODY and HEADER were specified on READ");
    return 22;
  }
  char *name = operands;
  while (*name == ' ')
    ++name;
  size_t nameLength = std::strlen(name);
  while (nameLength > 0 && name[nameLength - 1] == ' ')
    name[--nameLength] = '\0';
  if (nameLength == 0) {
    reportError(t, "Name missing after '%s' on READ", request.lastKeyword);
    return 23;
  }
  if (request.file && hasUpwardReference(name)) {
    reportError(t, "File name \"%s\" for READ has upwards reference", name);
    return 23;
  }
  if (state.httpMode == 0 || t->fullRequest == 0)
    return 0;
  rc = readHeader(t, 0);
  if (rc != 0)
    return rc;

  int length = 0;
  size_t size = 0;
  if (request.header) {
    for (const HeaderLine *line = t->headerFirst; line != nullptr; line = line->next)
      size += static_cast<size_t>(line->length) + 2;
  } else {
    if (t->bodyRead != 0) {
      reportError(t, "READ BODY requested more than once");
      return 53;
    }
    rc = bodyLength(t, length);
    if (rc != 0)
      return rc;
    size = request.file ? kReadBlock : static_cast<size_t>(length);
  }
  if (!newBodyBuffer(t, size)) {
    reportError(t, "Out of memory for READ");
    return -5;
  }

  WrittenFile file;
  if (request.file) {
    const char *mode = request.append ? "ab" : "wb";
    file.reset(std::fopen(name, mode));
    if (!file) {
      reportError(t, "Open file \"%s\" for write failed", name);
      return 31;
    }
    if (state.diag != 0)
      diagPrint("%d: Opened file \"%s\" [%s]\n", t->transaction, name, mode);
  }

  bool shortWrite = false;
  if (request.header) {
    size = copyHeaderLines(t);
    if (file && size > 0 && std::fwrite(t->bodyBuffer, 1, size, file.get()) != size)
      shortWrite = true;
  } else {
    t->bodyRead = 1;
    rc = receiveBody(t, file.get(), length);
    if (rc < 0)
      return rc;
    shortWrite = rc != 0;
  }

  if (file) {
    // Closing flushes what the stream still holds; a failure there is a write failure.
    if (std::fclose(file.release()) != 0)
      shortWrite = true;
    if (shortWrite) {
      reportError(t, "Write to file \"%s\" failed", name);
      return 33;
    }
    return 0;
  }
  switch (setVariable(name, t->bodyBuffer != nullptr ? t->bodyBuffer : "", size)) {
  case 0:
    return 0;
  case -1:
    reportError(t, "Bad READ VAR variable name \"%s\"", name);
    return 40;
  default:
    reportError(t, "Could not set variable \"%s\"", name);
    return 41;
  }
}
