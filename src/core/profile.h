// The profile store behind Kestrum.ini: strings addressed by an application (one
// `[Kestrum.<port>]` section per port) and a key, kept as `key=value` lines in a
// plain text file in the working directory.
//
// DESIGN: several servers (ports) share one file, and within one server the main
// thread and the Watchdog thread may both save. Every write takes an exclusive
// `flock` on a lock file beside it (`Kestrum.ini.lock`, never replaced), re-reads the
// file, changes only its own key and replaces the file atomically (temporary file,
// fsync, rename). Readers never lock: a
// rename shows them either the old or the new file, never a half-written one.
// Values round-trip exactly: '\', line feed and carriage return are escaped.
// Lines the store does not understand are kept as they are.
//
// All member functions are thread safe.
#pragma once

#include <string>

class Profile {
public:
  // Opens (creating when missing) the file at `path`. 0, or -1 when the file can
  // neither be read nor created.
  [[nodiscard]] int open(const std::string &path) noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return !path_.empty(); }
  void close() noexcept { path_.clear(); }

  // Copies the value of `key` under `application` into `buffer` (cut to size - 1
  // characters) and returns the length copied including the NUL, or 0 when the
  // value is missing (or the file cannot be read, or `size` is 0).
  [[nodiscard]] int query(const char *application, const char *key, char *buffer,
                          int size) const noexcept;

  // Writes one value; `value` null removes the key. 0, or -1 when the file could
  // not be replaced (the old file is then left as it was).
  [[nodiscard]] int write(const char *application, const char *key, const char *value) noexcept;

  // Removes a whole application. 0 or -1.
  [[nodiscard]] int removeApplication(const char *application) noexcept;

  const std::string &path() const noexcept { return path_; }

  // Test hook: called after the temporary file is complete and before the rename.
  void (*beforeRename)() noexcept = nullptr;

private:
  int change(const char *application, const char *key, const char *value) noexcept;

  std::string path_;
};

// Escapes a value for one line of the file, and reverses it.
std::string escapeProfileValue(const std::string &value);
std::string unescapeProfileValue(const std::string &text);
