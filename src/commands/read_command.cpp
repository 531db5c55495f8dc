#include "commands/read_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/command_words.h"
#include "commands/file_command.h"
#include "core/codes.h"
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
  bool body = false;       // BODY given
  bool header = false;     // HEADER given
  bool file = false;       // FILE given: the file form
  bool append = false;     // APPEND given
  CommandWord lastKeyword; // VAR or NAME as the command gave it
};

// Reads the keywords up to VAR or NAME. Returns kDone or the refusal's code
// (reported).
int readKeywords(TRANSDATA *t, CommandWords &words, ReadRequest &request) noexcept {
  for (;;) {
    request.lastKeyword = words.next();
    CommandWord word = request.lastKeyword;
    word.toUpper();
    if (word.is("BODY")) {
      request.body = true;
    } else if (word.is("HEADER")) {
      request.header = true;
    } else if (word.is("FILE")) {
      request.file = true;
    } else if (word.is("APPEND")) {
      if (!request.file) {
        reportError(t, "APPEND found without FILE, on READ command");
        return cmd_rc::kBadKeyword;
      }
      request.append = true;
    } else if (word.is("VAR")) {
      if (request.file) {
        reportError(t, "VAR found after FILE, on READ command");
        return cmd_rc::kBadKeyword;
      }
      return cmd_rc::kDone;
    } else if (word.is("NAME")) {
      if (request.file)
        return cmd_rc::kDone;
      reportError(t, "NAME found without FILE, on READ command");
      return cmd_rc::kBadKeyword;
    } else if (word.empty()) {
      reportError(t, "Neither FILE NAME nor VAR were specified on READ");
      return cmd_rc::kBadKeyword;
    } else {
      reportError(t, "Unknown READ keyword '%s'", word.c_str());
      return cmd_rc::kBadKeyword;
    }
  }
}

// Reads READ's words and the name that ends them (a variable or a file, the rest
// of the command without its outer blanks). Returns kDone with `name` set, or the
// refusal's code (reported).
int readWords(TRANSDATA *t, std::string_view operands, ReadRequest &request,
              std::string_view &name) noexcept {
  CommandWords words(operands);
  if (const int rc = readKeywords(t, words, request); rc != cmd_rc::kDone)
    return rc;
  if (request.body && request.header) {
    reportError(t, "Both BODY and HEADER were specified on READ");
    return cmd_rc::kBadKeyword;
  }
  name = words.restTrimmed();
  if (name.empty()) {
    reportError(t, "Name missing after '%s' on READ", request.lastKeyword.c_str());
    return cmd_rc::kBadValue;
  }
  if (request.file && hasUpwardReference(name)) {
    reportError(t, "File name \"%s\" for READ has upwards reference", CommandText(name).c_str());
    return cmd_rc::kBadValue;
  }
  return cmd_rc::kDone;
}

// The body's length from its Content-Length line: kDone and `length` set, or the
// refusal's code (reported), or the halt for a body above `limitBody`.
int bodyLength(TRANSDATA *t, int &length) noexcept {
  const char *value = findHeaderField(t, "Content-Length", 1);
  if (value == nullptr) {
    reportError(t, "No Content-Length found for READ BODY");
    return cmd_rc::kNoContentLength;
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
    return cmd_rc::kBadContentLength;
  }
  if (length > settings.limitBody)
    return haltTransaction(t, limit_kind::kBody, settings.limitBody / 1000);
  return cmd_rc::kDone;
}

// The size of the READ buffer: every header line with CR LF for HEADER; for BODY
// the body's length in the variable form and one block in the file form, with
// `length` set to the body's length. Returns kDone or the refusal's code.
int readBufferSize(TRANSDATA *t, const ReadRequest &request, int &length, size_t &size) noexcept {
  size = 0;
  if (request.header) {
    for (const HeaderLine *line = t->headerFirst; line != nullptr; line = line->next)
      size += static_cast<size_t>(line->length) + 2;
    return cmd_rc::kDone;
  }
  if (t->bodyRead != 0) {
    reportError(t, "READ BODY requested more than once");
    return cmd_rc::kBodyReadTwice;
  }
  if (const int rc = bodyLength(t, length); rc != cmd_rc::kDone)
    return rc;
  size = request.file ? kReadBlock : static_cast<size_t>(length);
  return cmd_rc::kDone;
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

// Reads `length` bytes of body into the buffer or, block by block, into `file`;
// the body can be read only once. Returns net_rc::kOk or a network code; `shortWrite` is set
// when a file write fell short, and the reading stops there.
int receiveBody(TRANSDATA *t, std::FILE *file, int length, bool &shortWrite) noexcept {
  t->bodyRead = 1;
  char *position = t->bodyBuffer;
  int remaining = length;
  while (remaining > 0) {
    const int n = remaining < kReadBlock ? remaining : kReadBlock;
    const int rc = netReadExact(t, position, n);
    if (rc < 0)
      return rc;
    if (file == nullptr) {
      position += n;
    } else if (std::fwrite(position, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
      shortWrite = true;
      return net_rc::kOk;
    }
    remaining -= n;
  }
  return net_rc::kOk;
}

// The file form: writes the header lines or the body to the file `name`.
int readIntoFile(TRANSDATA *t, const ReadRequest &request, const char *name, int length) noexcept {
  const char *mode = request.append ? "ab" : "wb";
  WrittenFile file(std::fopen(name, mode));
  if (!file) {
    reportError(t, "Open file \"%s\" for write failed", name);
    return cmd_rc::kFileOpenFailed;
  }
  if (state.diag != 0)
    diagPrint("%d: Opened file \"%s\" [%s]\n", t->transaction, name, mode);
  bool shortWrite = false;
  if (request.header) {
    const size_t size = copyHeaderLines(t);
    shortWrite = size > 0 && std::fwrite(t->bodyBuffer, 1, size, file.get()) != size;
  } else if (const int rc = receiveBody(t, file.get(), length, shortWrite); rc < 0) {
    return rc;
  }
  // Closing flushes what the stream still holds; a failure there is a write failure.
  if (std::fclose(file.release()) != 0)
    shortWrite = true;
  if (shortWrite) {
    reportError(t, "Write to file \"%s\" failed", name);
    return cmd_rc::kFileWriteFailed;
  }
  return cmd_rc::kDone;
}

// The variable form: sets the filter's variable `name` to the header lines or the
// body.
int readIntoVariable(TRANSDATA *t, const ReadRequest &request, const char *name,
                     int length) noexcept {
  size_t size = 0;
  if (request.header) {
    size = copyHeaderLines(t);
  } else {
    bool shortWrite = false;
    if (const int rc = receiveBody(t, nullptr, length, shortWrite); rc < 0)
      return rc;
    size = static_cast<size_t>(length);
  }
  switch (setVariable(name, t->bodyBuffer != nullptr ? t->bodyBuffer : "", size)) {
  case var_rc::kOk:
    return cmd_rc::kDone;
  case var_rc::kBadName:
    reportError(t, "Bad READ VAR variable name \"%s\"", name);
    return cmd_rc::kBadVariableName;
  default:
    reportError(t, "Could not set variable \"%s\"", name);
    return cmd_rc::kSetVariableFailed;
  }
}

} // namespace

int readCommand(TRANSDATA *t, std::string_view operands) noexcept {
  ReadRequest request;
  std::string_view nameText;
  if (const int rc = readWords(t, operands, request, nameText); rc != cmd_rc::kDone)
    return rc;
  // Only a full request to an HTTP server has header lines and a body to read.
  if (state.httpMode == 0 || t->fullRequest == 0)
    return cmd_rc::kDone;
  if (const int rc = readHeader(t, 0); rc != 0)
    return rc;
  int length = 0;
  size_t size = 0;
  if (const int rc = readBufferSize(t, request, length, size); rc != cmd_rc::kDone)
    return rc;
  if (!newBodyBuffer(t, size)) {
    reportError(t, "Out of memory for READ");
    return cmd_rc::kNoMemory;
  }
  const CommandText name(nameText);
  if (request.file)
    return readIntoFile(t, request, name.c_str(), length);
  return readIntoVariable(t, request, name.c_str(), length);
}
