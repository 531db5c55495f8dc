#include "commands/file_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/file_cache.h"
#include "commands/var_string_send.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

constexpr size_t kFileBlock = 2048;  // bytes read and sent at a time
constexpr int kEndOfFileMark = 0x1A; // dropped from the end of a file in text mode
constexpr int kHeaderWaitMs = 200;   // how long FILE waits for the request header

// The file being sent. Closing it deletes it when ERASE was given, so the file is
// removed on every path once it has been opened.
class SentFile {
public:
  SentFile(const char *name, bool erase) noexcept : name_(name), erase_(erase) {}
  SentFile(const SentFile &) = delete;
  SentFile &operator=(const SentFile &) = delete;
  ~SentFile() { close(); }

  // Opens the file for reading; a directory cannot be opened as a file.
  [[nodiscard]] bool open() noexcept {
    file_ = std::fopen(name_, "rb");
    if (file_ == nullptr)
      return false;
    if (fstat(fileno(file_), &status_) != 0 || S_ISDIR(status_.st_mode)) {
      std::fclose(file_);
      file_ = nullptr;
      return false;
    }
    return true;
  }
  void close() noexcept {
    if (file_ == nullptr)
      return;
    std::fclose(file_);
    file_ = nullptr;
    if (erase_)
      unlink(name_);
  }
  std::FILE *stream() const noexcept { return file_; }
  const struct stat &status() const noexcept { return status_; }

private:
  const char *name_;
  bool erase_;
  std::FILE *file_ = nullptr;
  struct stat status_ {};
};

// Reads If-Modified-Since and, when the file has not changed since then, turns the
// answer into "304 Not Modified" without a body. Returns 0 or a header read failure.
int checkModifiedSince(TRANSDATA *t) noexcept {
  if (t->headerRead == 0 && netWaitInput(t, kHeaderWaitMs) != 0) {
    const int rc = readHeader(t, 0);
    if (rc != 0)
      return rc;
  }
  const char *value = findHeaderField(t, "If-Modified-Since", 1);
  if (value == nullptr)
    return 0;
  const time_t first = parseRfc1123Date(value);
  t->ifModifiedSince = first;
  if (t->ifModifiedSince <= 0) {
    const time_t second = parseRfc850Date(value);
    if (second > 0)
      t->ifModifiedSince = second;
  }
  if (t->ifModifiedSince <= 0) {
    if (state.diag != 0)
      diagPrint("Non-standard 'If-Modified-Since: %s' [%d]\n", value, static_cast<int>(first));
    t->ifModifiedSince = 0;
    return 0;
  }
  // A file without a modification time (not a regular file) is always sent.
  if (t->lastModified > 0 && t->lastModified <= t->ifModifiedSince) {
    t->statusText = "304 Not Modified";
    t->noBody = 1;
  }
  return 0;
}

// Sends the open file in blocks. In text mode with the end-of-file mark found,
// nothing beyond `length` bytes is sent. Returns 0, a send failure, or 32 after a
// read failure (reported).
int sendFileBody(TRANSDATA *t, SentFile &file, const char *name, long length,
                 bool markRemoved) noexcept {
  char block[kFileBlock];
  long sent = 0;
  int rc = 0;
  for (;;) {
    size_t n = std::fread(block, 1, kFileBlock, file.stream());
    if (n == 0)
      break;
    const bool lastBlock = n < kFileBlock;
    if (markRemoved && sent + static_cast<long>(n) > length)
      n = length > sent ? static_cast<size_t>(length - sent) : 0;
    if (n == 0)
      break;
    rc = netWrite(t, block, n);
    sent += static_cast<long>(n);
    if (rc < 0 || lastBlock)
      break;
  }
  const int readError = std::ferror(file.stream());
  file.close();
  if (rc < 0)
    return rc;
  if (readError != 0) {
    reportError(t, "Read file \"%s\" failed [fread rc=%d]", name, readError);
    return 32;
  }
  return 0;
}

// Removes leading and trailing blanks in place; returns the start.
char *trimBlanks(char *text) noexcept {
  while (*text == ' ')
    ++text;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ')
    text[--length] = '\0';
  return text;
}

} // namespace

bool hasUpwardReference(const char *name) noexcept {
  for (const char *p = std::strstr(name, ".."); p != nullptr; p = std::strstr(p + 1, "..")) {
    if (p[2] == '/' || p[2] == '\\')
      return true;
  }
  return false;
}

int fileCommand(TRANSDATA *t, char *operands) noexcept {
  char original[1001];
  std::strncpy(original, operands, sizeof original - 1);
  original[sizeof original - 1] = '\0';

  DataOptions options;
  bool noCache = false;
  bool erase = false;
  char word[kWordMax + 1];
  for (;;) {
    nextWord(operands, word);
    upperCase(word);
    if (std::strcmp(word, "NAME") == 0)
      break;
    const int rc = takeDataKeyword(t, "FILE", word, operands, options, kNoTypeAfterData);
    if (rc > 0)
      return rc;
    if (rc == 0)
      continue;
    if (std::strcmp(word, "NOCACHE") == 0) {
      noCache = true;
    } else if (std::strcmp(word, "ERASE") == 0) {
      erase = true;
    } else {
      if (word[0] != '\0')
        reportError(t, "Unknown FILE keyword '%s'", word);
      else
        reportError(t, "NAME keyword missing on FILE");
      return 22;
    }
  }
  if (options.binary && options.text) {
    reportError(t, "Both BINARY and TEXT were specified on FILE");
    return 22;
  }
  const char *name = trimBlanks(operands);
  if (name[0] == '\0') {
    reportError(t, "Name missing on FILE command");
    return 23;
  }
  if (hasUpwardReference(name)) {
    reportError(t, "FILE name \"%s\" has upwards reference", name);
    return 23;
  }

  SentFile file(name, erase);
  if (!file.open()) {
    reportError(t, "Open file \"%s\" failed", name);
    return 31;
  }
  long length = std::fseek(file.stream(), 0, SEEK_END) == 0 ? std::ftell(file.stream()) : -1;
  bool markRemoved = false;
  if (t->textMode != 0 && length > 0 && std::fseek(file.stream(), -1, SEEK_END) == 0 &&
      std::fgetc(file.stream()) == kEndOfFileMark) {
    if (state.diag2 != 0)
      diagPrint("EOF removed\n");
    --length;
    markRemoved = true;
  }
  std::rewind(file.stream());

  if (dataHeaderDue(t, options.typeGiven)) {
    if (state.gmtSet != 0) {
      if (erase || t->sendActive != 0) {
        t->expires = std::time(nullptr);
      } else {
        if (S_ISREG(file.status().st_mode))
          t->lastModified = file.status().st_mtime;
        if (t->statusLine == nullptr && t->noBody == 0) {
          const int rc = checkModifiedSince(t);
          if (rc != 0)
            return rc;
        }
      }
    }
    const int rc = sendResponseHeader(t, options.type, t->sendActive != 0 ? -1 : length);
    if (rc < 0)
      return rc;
  }

  const char *description = "file";
  if (t->noBody != 0) {
    file.close();
    description = "no body for file";
  } else {
    const int rc = sendFileBody(t, file, name, length, markRemoved);
    if (rc != 0)
      return rc;
  }
  if (t->sendActive != 0)
    return 0;
  // The entry is stored before the response completes: the client sees the close
  // and may ask again at once, and that request must find the entry.
  if (state.fastFile != 0 && !noCache && !erase && t->noBody == 0 &&
      (t->isGet != 0 || state.httpMode == 0))
    fileCacheStore(t, original);
  return completeResponse(t, description, name, "");
}
