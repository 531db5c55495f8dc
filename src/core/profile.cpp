/*
 * A key-value text file store: query scans the file line by line without locking, while write and
 * removeApplication both go through change. change holds an exclusive flock on a separate lock
 * file, re-reads the current file, edits its line list through changeLines, and replaces the file
 * by writing a temporary copy, syncing it and renaming it over the original. Values are escaped on
 * write and unescaped on read, so line feeds, carriage returns and backslashes survive. Profile
 * keeps only the path and opens the file anew on each call; until open succeeds the other members
 * fail or return 0.
 */
#include "core/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Closes its descriptor when it goes out of scope.
class UniqueFd {
public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now; returns the result of close.
  int close() noexcept {
    // A negative descriptor counts as already closed; resetting fd_ to -1 stops the destructor
    // closing it a second time.
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

private:
  int fd_;
};

bool readAll(int fd, std::string &content) {
  content.clear();
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    // Reads by explicit offset, retrying a read interrupted by a signal; 0 bytes means end of
    // file.
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

bool writeAll(int fd, const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A write of 0 bytes ends in failure rather than looping forever.
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> splitLines(const std::string &content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    // A last line without '\n' still counts; a trailing '\n' adds no empty line, and empty content
    // gives no lines.
    size_t end = content.find('\n', start);
    if (end == std::string::npos)
      end = content.size();
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::string trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The section name of a "[name]" line, or false.
bool sectionName(const std::string &line, std::string &name) {
  std::string t = trimmed(line);
  // The brackets are tested after trimming; the name between them is kept untrimmed.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']')
    return false;
  name = t.substr(1, t.size() - 2);
  return true;
}

// True when `line` is "key=value" for `key`; `value` receives the raw text after '='
// without a carriage return that ends the line.
bool keyLine(const std::string &line, const char *key, std::string &value) {
  size_t equals = line.find('=');
  // Only the key is trimmed; the value keeps any spaces after '='.
  if (equals == std::string::npos || trimmed(line.substr(0, equals)) != key)
    return false;
  value = line.substr(equals + 1);
  if (!value.empty() && value.back() == '\r')
    value.pop_back();
  return true;
}

// Sets (value not null) or removes `key` in `application`, or removes the whole
// application (key null). A new key goes after the last line of the application's
// first section; a missing application is added at the end.
void changeLines(std::vector<std::string> &lines, const char *application, const char *key,
                 const char *value) {
  std::vector<std::string> out;
  std::string name;
  bool inSection = false;
  int sectionsSeen = 0;
  bool written = false;
  size_t insertAt = 0;
  for (const std::string &line : lines) {
    if (sectionName(line, name)) {
      // Every section with the application's name is searched, but only the first fixes where a
      // new key is inserted.
      inSection = name == application;
      // Removing the application drops its header here and every line inside its sections below.
      if (inSection && key == nullptr)
        continue;
      out.push_back(line);
      // insertAt starts just after the first matching header.
      if (inSection && ++sectionsSeen == 1)
        insertAt = out.size();
      continue;
    }
    std::string old;
    // The first matching key line takes the new value; later duplicates are dropped, as are all of
    // them when value is null.
    if (inSection && (key == nullptr || keyLine(line, key, old))) {
      // The key's first line takes the new value; duplicates and removals go.
      if (key == nullptr || value == nullptr || written)
        continue;
      out.push_back(std::string(key) + "=" + escapeProfileValue(value));
      written = true;
    } else {
      out.push_back(line);
    }
    // Moves insertAt past each non-blank line of the first section, so a new key lands after its
    // last non-blank line, ahead of trailing blank lines.
    if (inSection && sectionsSeen == 1 && !trimmed(line).empty())
      insertAt = out.size();
  }
  if (key != nullptr && value != nullptr && !written) {
    std::string entry = std::string(key) + "=" + escapeProfileValue(value);
    if (sectionsSeen > 0) {
      out.insert(out.begin() + static_cast<long>(insertAt), entry);
    } else {
      // A blank line separates a new section from a preceding non-blank line.
      if (!out.empty() && !trimmed(out.back()).empty())
        out.emplace_back();
      out.push_back(std::string("[") + application + "]");
      out.push_back(entry);
    }
  }
  lines.swap(out);
}

void syncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Syncs the directory so the rename itself reaches the disk; a path without '/' uses the working
  // directory. A failure here is ignored.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0)
    (void)fsync(fd.get());
}

} // namespace

std::string escapeProfileValue(const std::string &value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      text += "\\\\";
    else if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else
      text += c;
  }
  return text;
}

std::string unescapeProfileValue(const std::string &text) {
  std::string value;
  value.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      value += text[i];
      continue;
    }
    char next = text[++i];
    // Any other escaped character stands for itself, so an escaped backslash gives one backslash.
    value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return value;
}

int Profile::open(const std::string &path) noexcept {
  try {
    // O_CREAT makes an empty file when missing; the descriptor is closed at scope exit and only
    // the path is kept.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
      return -1;
    path_ = path;
    return 0;
  } catch (...) {
    return -1;
  }
}

int Profile::query(const char *application, const char *key, char *buffer,
                   int size) const noexcept {
  // A closed profile or a buffer with no room returns 0, as for a missing value.
  if (size <= 0 || path_.empty())
    return 0;
  try {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    if (fd.get() < 0 || !readAll(fd.get(), content))
      return 0;
    std::string name;
    bool inSection = false;
    // The first matching key line in any section with this name wins.
    for (const std::string &line : splitLines(content)) {
      if (sectionName(line, name)) {
        inSection = name == application;
        continue;
      }
      std::string raw;
      if (!inSection || !keyLine(line, key, raw))
        continue;
      std::string value = unescapeProfileValue(raw);
      // Stops at an embedded NUL, so the copy ends where a C string would.
      size_t length = strnlen(value.c_str(), value.size());
      // Cut to size - 1: value "abc" with size 3 copies "ab" and returns 3.
      if (length > static_cast<size_t>(size) - 1)
        length = static_cast<size_t>(size) - 1;
      memcpy(buffer, value.data(), length);
      buffer[length] = '\0';
      return static_cast<int>(length) + 1;
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

int Profile::write(const char *application, const char *key, const char *value) noexcept {
  return change(application, key, value);
}

int Profile::removeApplication(const char *application) noexcept {
  return change(application, nullptr, nullptr);
}

int Profile::change(const char *application, const char *key, const char *value) noexcept {
  if (path_.empty())
    return -1;
  try {
    // Writers take turns through a lock file that is never replaced, so each waits
    // its turn instead of chasing the newest copy of the file.
    UniqueFd lock(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0)
      return -1;
    // A wait interrupted by a signal is retried; the lock lasts until `lock` is destroyed on
    // return, since closing the descriptor releases the flock.
    int rc;
    do
      rc = flock(lock.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
      return -1;

    std::string content;
    // The replacement keeps the existing file's permission bits; a missing file (ENOENT) counts as
    // empty, and any other open failure aborts.
    mode_t mode = 0644;
    UniqueFd current(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (current.get() >= 0) {
      struct stat info {};
      if (fstat(current.get(), &info) == 0)
        mode = info.st_mode & 0777;
      if (!readAll(current.get(), content))
        return -1;
    } else if (errno != ENOENT) {
      return -1;
    }
    std::vector<std::string> lines = splitLines(content);
    changeLines(lines, application, key, value);
    // Every line, the last included, gets a '\n' terminator.
    std::string text;
    for (const std::string &line : lines)
      text += line + "\n";

    const std::string temporary = path_ + ".tmp";
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0)
      return -1;
    // The temporary file must be fully written, synced and closed before the rename; on failure it
    // is removed and the original stays as it was.
    if (!writeAll(out.get(), text) || fsync(out.get()) != 0 || out.close() != 0) {
      unlink(temporary.c_str());
      return -1;
    }
    if (beforeRename != nullptr)
      beforeRename();
    // rename replaces the file in one step, so an unlocked reader opens either the old content or
    // the new.
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
      unlink(temporary.c_str());
      return -1;
    }
    syncDirectoryOf(path_);
    return 0;
  } catch (...) {
    return -1;
  }
}
