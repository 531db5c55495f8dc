#include "commands/file_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "commands/command_words.h"
#include "commands/file_cache.h"
#include "commands/var_string_send.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

// Bytes read and sent at a time: what the connection's send buffer was set to. In
// blocks of 2 KB a 100 KB file cost 100 system calls; blocks larger than the buffer
// made sends stall for tens of milliseconds at a time when measured.
constexpr size_t kFileBlock = kSendBufferBytes;
constexpr int kEndOfFileMark = 0x1A; // dropped from the end of a file in text mode
constexpr int kHeaderWaitMs = 200;   // how long FILE waits for the request header

// The file being sent. Closing it deletes it when ERASE was given, so the file is
// removed on every path once it has been opened. It is read through its descriptor
// directly: a buffered stream would only add a copy and an allocation per file.
class SentFile {
public:
  SentFile(const char *name, bool erase) noexcept : name_(name), erase_(erase) {}
  SentFile(const SentFile &) = delete;
  SentFile &operator=(const SentFile &) = delete;
  ~SentFile() { close(); }

  // Opens the file for reading; a directory cannot be opened as a file.
  [[nodiscard]] bool open() noexcept {
    fd_ = ::open(name_, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return false;
    if (fstat(fd_, &status_) != 0 || S_ISDIR(status_.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  void close() noexcept {
    if (fd_ < 0)
      return;
    ::close(fd_);
    fd_ = -1;
    if (erase_)
      unlink(name_);
  }

  // Reads up to `size` bytes, as many as the file still holds: fewer only at its end
  // or after a read error, which `failed` then tells. A regular file ends where its
  // size said when it was opened (the length its header gave): a short read that
  // gets there needs no further read to find the end.
  size_t read(char *buffer, size_t size) noexcept {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_, buffer + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        offset_ += n;
        if (done < size && S_ISREG(status_.st_mode) && offset_ >= status_.st_size)
          break;
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        failed_ = true;
      break;
    }
    return done;
  }

  int fd() const noexcept { return fd_; }
  bool failed() const noexcept { return failed_; }
  const struct stat &status() const noexcept { return status_; }

private:
  const char *name_;
  bool erase_;
  int fd_ = -1;
  bool failed_ = false;
  off_t offset_ = 0; // bytes read so far
  struct stat status_ {};
};

// Reads If-Modified-Since and, when the file has not changed since then, turns the
// answer into "304 Not Modified" without a body. Returns kDone or a failure of
// reading the request header.
int checkModifiedSince(TRANSDATA *t) noexcept {
  if (t->headerRead == 0 && netWaitInput(t, kHeaderWaitMs) != 0) {
    const int rc = readHeader(t, 0);
    if (rc != 0)
      return rc;
  }
  const char *value = findHeaderField(t, "If-Modified-Since", 1);
  if (value == nullptr)
    return cmd_rc::kDone;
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
    return cmd_rc::kDone;
  }
  // A file without a modification time (not a regular file) is always sent.
  if (t->lastModified > 0 && t->lastModified <= t->ifModifiedSince) {
    t->statusText = "304 Not Modified";
    t->noBody = 1;
  }
  return cmd_rc::kDone;
}

// Sends the open file in blocks. In text mode with the end-of-file mark found,
// nothing beyond `length` bytes is sent. Returns kDone, a send failure, or
// kFileReadFailed (reported).
int sendFileBody(TRANSDATA *t, SentFile &file, const char *name, long length,
                 bool markRemoved) noexcept {
  char block[kFileBlock];
  long sent = 0;
  int rc = 0;
  for (;;) {
    size_t n = file.read(block, kFileBlock);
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
  const int readError = file.failed() ? 1 : 0;
  file.close();
  if (rc < 0)
    return rc;
  if (readError != 0) {
    reportError(t, "Read file \"%s\" failed [fread rc=%d]", name, readError);
    return cmd_rc::kFileReadFailed;
  }
  return cmd_rc::kDone;
}

// What the words of a FILE command asked for.
struct FileRequest {
  DataOptions options;  // BINARY, TEXT, TYPE
  bool noCache = false; // NOCACHE given: the command is not remembered
  bool erase = false;   // ERASE given: the file is deleted once it has been opened
};

// Reads FILE's keywords up to NAME. Returns kDone or the refusal's code (reported).
int readFileKeywords(TRANSDATA *t, CommandWords &words, FileRequest &request) noexcept {
  for (CommandWord word = words.nextUpper(); !word.is("NAME"); word = words.nextUpper()) {
    const int rc = takeDataKeyword(t, "FILE", word, words, request.options, kNoTypeAfterData);
    if (rc == cmd_rc::kDone)
      continue;
    if (rc != kNotDataKeyword)
      return rc;
    if (word.is("NOCACHE")) {
      request.noCache = true;
    } else if (word.is("ERASE")) {
      request.erase = true;
    } else {
      if (!word.empty())
        reportError(t, "Unknown FILE keyword '%s'", word.c_str());
      else
        reportError(t, "NAME keyword missing on FILE");
      return cmd_rc::kBadKeyword;
    }
  }
  if (request.options.binary && request.options.text) {
    reportError(t, "Both BINARY and TEXT were specified on FILE");
    return cmd_rc::kBadKeyword;
  }
  return cmd_rc::kDone;
}

// Checks the file name (the rest of the command, without its outer blanks).
// Returns kDone or the refusal's code (reported).
int checkFileName(TRANSDATA *t, const CommandText &name) noexcept {
  if (name.size() == 0) {
    reportError(t, "Name missing on FILE command");
    return cmd_rc::kBadValue;
  }
  if (hasUpwardReference(name.c_str())) {
    reportError(t, "FILE name \"%s\" has upwards reference", name.c_str());
    return cmd_rc::kBadValue;
  }
  return cmd_rc::kDone;
}

// The length to send of the open file: its size, less a final end-of-file mark in
// text mode (then `markRemoved` is set); -1 when the size cannot be found. Leaves
// the file at its start. A regular file's size is the one found when it was opened;
// any other file is measured by seeking to its end.
long lengthToSend(const TRANSDATA *t, SentFile &file, bool &markRemoved) noexcept {
  const bool regular = S_ISREG(file.status().st_mode);
  const off_t end = regular ? file.status().st_size : lseek(file.fd(), 0, SEEK_END);
  long length = end >= 0 && end <= LONG_MAX ? static_cast<long>(end) : -1;
  markRemoved = false;
  char last = 0;
  if (t->textMode != 0 && length > 0 && pread(file.fd(), &last, 1, length - 1) == 1 &&
      last == kEndOfFileMark) {
    if (state.diag2 != 0)
      diagPrint("EOF removed\n");
    --length;
    markRemoved = true;
  }
  if (!regular)
    (void)lseek(file.fd(), 0, SEEK_SET);
  return length;
}

// Sends the response header when the header rule holds. With a known time zone
// an erased or streamed file expires at once, and any other file carries its
// modification time and may be answered "304 Not Modified". Returns kDone or a
// failure of reading the request header or of sending.
int sendFileHeader(TRANSDATA *t, const SentFile &file, const FileRequest &request,
                   long length) noexcept {
  if (!dataHeaderDue(t, request.options.typeGiven))
    return cmd_rc::kDone;
  if (state.gmtSet != 0) {
    if (request.erase || t->sendActive != 0) {
      t->expires = std::time(nullptr);
    } else {
      if (S_ISREG(file.status().st_mode))
        t->lastModified = file.status().st_mtime;
      if (t->statusLine.empty() && t->noBody == 0) {
        const int rc = checkModifiedSince(t);
        if (rc != 0)
          return rc;
      }
    }
  }
  const int rc =
      sendResponseHeader(t, request.options.type.c_str(), t->sendActive != 0 ? -1 : length);
  return rc < 0 ? rc : cmd_rc::kDone;
}

// Remembers the command's operands for the selector when the file command cache
// may answer the next request for it.
void rememberFileCommand(TRANSDATA *t, const FileRequest &request,
                         std::string_view operands) noexcept {
  if (state.fastFile != 0 && !request.noCache && !request.erase && t->noBody == 0 &&
      (t->isGet != 0 || state.httpMode == 0))
    fileCacheStore(t, CommandText(operands).c_str());
}

} // namespace

bool hasUpwardReference(std::string_view name) noexcept {
  for (std::size_t p = name.find(".."); p != std::string_view::npos; p = name.find("..", p + 1)) {
    if (p + 2 < name.size() && (name[p + 2] == '/' || name[p + 2] == '\\'))
      return true;
  }
  return false;
}

int fileCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  FileRequest request;
  if (const int rc = readFileKeywords(t, words, request); rc != cmd_rc::kDone)
    return rc;
  const CommandText name(words.restTrimmed());
  if (const int rc = checkFileName(t, name); rc != cmd_rc::kDone)
    return rc;

  SentFile file(name.c_str(), request.erase);
  if (!file.open()) {
    reportError(t, "Open file \"%s\" failed", name.c_str());
    return cmd_rc::kFileOpenFailed;
  }
  bool markRemoved = false;
  const long length = lengthToSend(t, file, markRemoved);
  if (const int rc = sendFileHeader(t, file, request, length); rc != 0)
    return rc;

  const char *description = "file";
  if (t->noBody != 0) {
    file.close();
    description = "no body for file";
  } else if (const int rc = sendFileBody(t, file, name.c_str(), length, markRemoved); rc != 0) {
    return rc;
  }
  if (t->sendActive != 0)
    return cmd_rc::kDone;
  // The entry is stored before the response completes: the client sees the close
  // and may ask again at once, and that request must find the entry.
  rememberFileCommand(t, request, operands);
  return completeResponse(t, description, name.c_str(), "");
}
