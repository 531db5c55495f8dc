/*
 * Start-up options, start-up names, the file-handle limit, and the filter and data directory, all
 * working on the shared `settings` and `state` records. Each command-line word is matched without
 * regard to case against a table of option words and examined in turn. Each word gives a trace for
 * the DIAG output and possibly a refusal, and only the first refusal is kept for the failure
 * advice. The port rules run only after every word has been examined, and the names built from the
 * port (serverPort, the initialization section, the filter's default extension) must come after
 * that. The file-handle routines share `fileLimitLock`; the filter is found as a plain name in the
 * working directory, and its full path is published as a shared pointer under `stateLock`.
 */
#include "core/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/core_hooks.h"
#include "core/helpers.h"

namespace {

// Serialises changes of the file-handle limit (main thread, SET, the Limits page)
// and guards `state.maxFileHandles` (lock order: core/server_state.h).
std::mutex fileLimitLock;

// What an option word does; a switch sets its flag in `state`.
enum class OptionWord {
  port,
  http,
  gopher,
  dataDir,
  filter,
  // A bare word whose table entry names the ServerState flag it sets to 1.
  switchOn,
  check,
  help,
  version,
  unknown
};

struct OptionName {
  const char *word;
  OptionWord option;
  SharedFlag ServerState::*flag; // the flag of a switch, else null
};

// findOption searches this table in order and takes the first entry whose word equalsIgnoreCase
// accepts; --help, -h and --version are matched the same way.
constexpr OptionName kOptions[] = {
    {"PORT", OptionWord::port, nullptr},
    {"HTTP", OptionWord::http, nullptr},
    {"GOPHER", OptionWord::gopher, nullptr},
    {"DATADIR", OptionWord::dataDir, nullptr},
    {"FILTER", OptionWord::filter, nullptr},
    {"QUIETFAIL", OptionWord::switchOn, &ServerState::quietFail},
    {"DIAG", OptionWord::switchOn, &ServerState::diag},
    {"DIAG2", OptionWord::switchOn, &ServerState::diag2},
    {"REUSE", OptionWord::switchOn, &ServerState::reuse},
    {"TRACE", OptionWord::switchOn, &ServerState::trace},
    {"DIAGMSG", OptionWord::switchOn, &ServerState::diagMsg},
    {"TEST", OptionWord::switchOn, &ServerState::test},
    {"CONSOLE", OptionWord::switchOn, &ServerState::console},
    {"CHECK", OptionWord::check, nullptr},
    {"--help", OptionWord::help, nullptr},
    {"-h", OptionWord::help, nullptr},
    {"--version", OptionWord::version, nullptr},
};

// findOption returns this for any word that is not in the table, so callers always get a reference
// and never null; its null flag is never used, because unknown goes to refuseUnknown.
constexpr OptionName kUnknownOption = {"", OptionWord::unknown, nullptr};

const OptionName &findOption(const char *argument) {
  for (const OptionName &o : kOptions) {
    if (equalsIgnoreCase(argument, o.word))
      return o;
  }
  return kUnknownOption;
}

// Only these three take the next argument as their value; startRequest uses the same test, so it
// skips values exactly as parseStartOptions consumes them.
bool takesValue(OptionWord option) {
  return option == OptionWord::port || option == OptionWord::dataDir ||
         option == OptionWord::filter;
}

// The text of --help: the option words and the environment the server reads.
constexpr const char *kUsageText =
    "Usage: kestrum [option word]...\n"
    "       kestrum CHECK [option word]...\n"
    "       kestrum --help | --version\n"
    "\n"
    "Kestrum serves HTTP/1.0 (and HTTP/0.9) or Gopher clients on one TCP port and\n"
    "answers every request by running a Rexx filter, a file in the working directory\n"
    "(KeFilter.<port> unless FILTER names another).\n"
    "\n"
    "Option words, in any case:\n"
    "  HTTP         an HTTP server, on port 80 unless PORT is given\n"
    "  GOPHER       a Gopher server, on port 70 unless PORT is given (the default)\n"
    "  PORT n       listen on port n (1 to 65535)\n"
    "  DATADIR d    the data directory the filter serves files from\n"
    "               (default: KeHTTP/ or KeGopher/ in the working directory)\n"
    "  FILTER f     the filter's file name in the working directory; '.<port>' is\n"
    "               added when it has no '.'\n"
    "  CHECK        parse the filter with Rexx without running it or serving, print\n"
    "               whether it is well formed, and exit 0 (well formed) or 8\n"
    "  CONSOLE      run in the terminal, without the control window\n"
    "  QUIETFAIL    show a failure only on the diagnostic channel\n"
    "  REUSE        accepted; the listening port is always reusable at once\n"
    "  DIAG         diagnostic lines (read them with kestrum-diag); also TRACE\n"
    "  DIAG2        finer diagnostic lines; also DIAG\n"
    "  TRACE        a copy of every audit line on the diagnostic channel\n"
    "  DIAGMSG      kept and reported; no line depends on it\n"
    "  TEST         diagnostic lines for the variables the filter's functions read\n"
    "  -h, --help   show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Environment:\n"
    "  KESTRUM_DIAG_SOCKET  the diagnostic socket that kestrum-diag creates; else\n"
    "                       $XDG_RUNTIME_DIR/kestrum-diag, else /tmp/kestrum-diag-<uid>\n"
    "  XDG_RUNTIME_DIR      see KESTRUM_DIAG_SOCKET\n"
    "  TZ                   the time zone (else /etc/localtime); set but blank means\n"
    "                       none is known: no Date header lines, GMTOFFSET() gives '?'\n"
    "  REGINA_OPTIONS       replaced by Kestrum's own before the Rexx interpreter starts\n"
    "\n"
    "Files in the working directory: Kestrum.ini (settings, one section per port),\n"
    "keaudit.<port> (the audit file) and kearch.<port> (its archive).\n"
    "\n"
    "Console: Ctrl+C or SIGTERM closes (a second one at once), SIGUSR1 moves the audit\n"
    "file to the archive. Exit status: 0 after a normal close, 1 when the filter's\n"
    "CLOSE command closed the server, 8 after a failure.\n";

// What examining one option found: the text the DIAG trace adds after "requested",
// and, when the option was refused, a line telling the operator why.
struct OptionOutcome {
  char trace[300] = "";   // " -- 8080", " -- ignored", ... or empty
  char refusal[300] = ""; // empty when the option was accepted
};

// The first refusal of the latest examination, for the operator.
char firstRefusal[300] = "";

// The advice that goes with the failure about to be reported (console only).
std::mutex adviceLock;
// Held under adviceLock; assigning a std::string may allocate and throw, and both accessors catch
// that.
std::string adviceText;

// PORT n: a number from 1 to 65535, applied after all options.
OptionOutcome examinePort(const char *value, int &portOption) {
  OptionOutcome out;
  if (value == nullptr) {
    snprintf(out.trace, sizeof out.trace, " -- without number");
    snprintf(out.refusal, sizeof out.refusal, "%s did not understand 'PORT' without a port number",
             kProgramName);
    return out;
  }
  int number = parseInteger(value);
  // For example, 'PORT 0' or 'PORT 70000' is refused, and portOption keeps any value an earlier
  // PORT set; the run still fails, because a refusal makes the result -1.
  if (number < 1 || number > 65535) {
    snprintf(out.trace, sizeof out.trace, " -- bad number '%.250s'", value);
    snprintf(out.refusal, sizeof out.refusal,
             "%s did not understand 'PORT %.200s': a port is a number from 1 to 65535",
             kProgramName, value);
    return out;
  }
  // Not yet stored in state.port: applyPortRules does that after every word, so a later HTTP or
  // GOPHER, which sets the protocol's own port, cannot undo it.
  portOption = number;
  snprintf(out.trace, sizeof out.trace, "-- %li", static_cast<long>(number));
  return out;
}

// HTTP (http 1) or GOPHER (0); refused when the other protocol came earlier.
OptionOutcome examineProtocol(const char *argument, Flag http) {
  OptionOutcome out;
  // protocolGiven marks that HTTP or GOPHER came earlier. Naming the same protocol again passes
  // (HTTP HTTP), while HTTP GOPHER is refused and httpMode stays HTTP.
  if (state.protocolGiven != 0 && state.httpMode != http) {
    snprintf(out.trace, sizeof out.trace, " -- protocol conflict");
    snprintf(out.refusal, sizeof out.refusal,
             "%s did not understand '%.20s' after '%s': name one protocol only", kProgramName,
             argument, http != 0 ? "GOPHER" : "HTTP");
    return out;
  }
  state.httpMode = http;
  state.protocolGiven = 1;
  // This is the protocol's own port for now; an accepted PORT replaces it after the loop.
  state.port = http != 0 ? 80 : 70;
  return out;
}

// DATADIR d or FILTER f: copied into its 256-byte setting when at most 255 long.
OptionOutcome examineName(const char *argument, bool isDir, const char *value) {
  OptionOutcome out;
  if (value == nullptr) {
    snprintf(out.trace, sizeof out.trace, isDir ? " -- without directory" : " -- without name");
    snprintf(out.refusal, sizeof out.refusal, "%s did not understand '%.20s' without a %s",
             kProgramName, argument, isDir ? "directory" : "filter name");
    return out;
  }
  // With kMaxNameLength at 255, a name that passes this test fits whole in the 256-byte bound of
  // the copy below, NUL included.
  if (strlen(value) > static_cast<size_t>(kMaxNameLength)) {
    snprintf(out.trace, sizeof out.trace,
             isDir ? " -- directory too long" : " -- filter name too long");
    snprintf(out.refusal, sizeof out.refusal,
             "%s did not understand '%.20s': the name is longer than %d characters", kProgramName,
             argument, kMaxNameLength);
    return out;
  }
  // Written without stateLock; parseStartOptions runs before any other thread exists.
  snprintf(isDir ? settings.dataDir : settings.filter, kMaxNameLength + 1, "%s", value);
  snprintf(out.trace, sizeof out.trace, " -- %s", value);
  return out;
}

// Any word that is no option.
OptionOutcome refuseUnknown(const char *argument) {
  OptionOutcome out;
  snprintf(out.trace, sizeof out.trace, " -- ignored");
  snprintf(out.refusal, sizeof out.refusal,
           "%s did not understand '%.200s' (kestrum --help lists the option words)", kProgramName,
           argument);
  return out;
}

// Examines one option word with its value (null when it takes none or none was left).
OptionOutcome examineOption(const OptionName &name, const char *argument, const char *value,
                            int &portOption) {
  switch (name.option) {
  case OptionWord::port:
    return examinePort(value, portOption);
  case OptionWord::http:
  case OptionWord::gopher:
    return examineProtocol(argument, name.option == OptionWord::http ? 1 : 0);
  case OptionWord::dataDir:
  case OptionWord::filter:
    return examineName(argument, name.option == OptionWord::dataDir, value);
  case OptionWord::switchOn:
    // Sets the ServerState member that the table entry points to; a switch is never refused, so
    // repeating it does no harm.
    state.*name.flag = 1;
    return OptionOutcome{};
  case OptionWord::unknown:
    return refuseUnknown(argument);
  case OptionWord::check:
  case OptionWord::help:
  case OptionWord::version:
    break; // main acts on these before the options are examined (`startRequest`)
  }
  return OptionOutcome{};
}

// After all options: an accepted PORT overrides the protocol's port, and without
// either the server is a Gopher server on port 70.
void applyPortRules(int portOption) {
  // For example, HTTP PORT 8080 gives 8080, HTTP alone keeps 80 from examineProtocol, and no
  // protocol and no PORT leave 0, which becomes 70.
  if (portOption != 0)
    state.port = portOption;
  if (state.port == 0)
    state.port = 70;
}

// DIAG2 implies DIAG, and DIAG implies TRACE.
void applyDiagImplications() {
  // DIAG2 is tested first, so that DIAG2 alone also reaches TRACE through the next test.
  if (state.diag2 != 0)
    state.diag = 1;
  if (state.diag != 0)
    state.trace = 1;
}

// Fits an rlimit value into the unsigned maxFileHandles: unlimited, or anything above UINT_MAX,
// becomes UINT_MAX.
unsigned clampLimit(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > UINT_MAX)
    return UINT_MAX;
  return static_cast<unsigned>(limit);
}

} // namespace

int parseStartOptions(int argc, const char *const *argv) noexcept {
  // Cleared so that refusedOptionText reports only this call's refusals.
  firstRefusal[0] = '\0';
  int portOption = 0;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    const OptionName &name = findOption(argument);
    // An option that takes a value consumes the next argument even when the value
    // is then refused.
    const char *value = takesValue(name.option) && i + 1 < argc ? argv[++i] : nullptr;
    const OptionOutcome outcome = examineOption(name, argument, value, portOption);
    // Only the first refusal text is kept; later refusals still make the result -1 and still
    // appear in the trace.
    if (outcome.refusal[0] != '\0' && !bad)
      snprintf(firstRefusal, sizeof firstRefusal, "%s", outcome.refusal);
    bad = bad || outcome.refusal[0] != '\0';
    // A DIAG word turns diag on as it is examined, so the words before it are not traced; DIAG2
    // alone sets diag only after the loop.
    if (state.diag != 0)
      coreDiag("%s: '%.300s' requested%s\n", kProgramName, argument, outcome.trace);
  }
  // Runs after the loop, so the result does not depend on where PORT stands relative to HTTP or
  // GOPHER.
  applyPortRules(portOption);
  applyDiagImplications();
  return bad ? -1 : 0;
}

const char *refusedOptionText() noexcept {
  return firstRefusal;
}

StartRequest startRequest(int argc, const char *const *argv) noexcept {
  StartRequest request = StartRequest::serve;
  for (int i = 1; i < argc; ++i) {
    const OptionWord option = findOption(argv[i]).option;
    // Help and version return at once, so the first of them wins even after CHECK; CHECK decides
    // the result only when neither appears.
    if (option == OptionWord::help)
      return StartRequest::help;
    if (option == OptionWord::version)
      return StartRequest::version;
    if (option == OptionWord::check)
      request = StartRequest::check;
    // Skips the value word, so that, for example, 'FILTER --help' names a filter rather than
    // asking for help.
    if (takesValue(option))
      ++i;
  }
  return request;
}

void printUsage(FILE *out) noexcept {
  fprintf(out, "%s", kUsageText);
}

void printVersion(FILE *out) noexcept {
  fprintf(out, "%s %s\n", kProgramName, kProgramVersion);
}

void setFailureAdvice(const char *text) noexcept {
  {
    // stateLock is released before adviceLock is taken, so the two locks are never held together
    // here.
    std::lock_guard<std::mutex> guard(stateLock);
    // Once a failure has been reported, new advice is dropped, so it can never appear under that
    // earlier failure.
    if (state.failed != 0)
      return;
  }
  try {
    std::lock_guard<std::mutex> guard(adviceLock);
    adviceText = text;
  } catch (...) {
    // Out of memory: the failure is still reported, without its advice.
  }
}

// Returns a copy taken under adviceLock; if the copy cannot be made, the result is empty.
std::string failureAdvice() noexcept {
  try {
    std::lock_guard<std::mutex> guard(adviceLock);
    return adviceText;
  } catch (...) {
    return std::string();
  }
}

void deriveStartNames(time_t startTime) noexcept {
  const auto stamp = formatStamp(startTime);
  // A compile-time check that the whole stamp text fits in startStamp before the raw copy.
  static_assert(sizeof settings.startStamp >= sizeof stamp.text);
  std::memcpy(settings.startStamp, stamp.text, sizeof stamp.text);
  state.processId = static_cast<int>(getpid());
  // Needs the final state.port, so this follows parseStartOptions; the section name below and the
  // filter's default extension are built from this text.
  snprintf(settings.serverPort, sizeof settings.serverPort, "%d", state.port);
  snprintf(settings.iniFileName, sizeof settings.iniFileName, "%s.ini", kProgramName);
  snprintf(settings.iniApplication, sizeof settings.iniApplication, "%s.%s", kProgramName,
           settings.serverPort);
  snprintf(settings.serverSoftware, sizeof settings.serverSoftware, "%s/%s", kProgramName,
           kProgramVersion);
}

int initFileHandles() noexcept {
  {
    std::lock_guard<std::mutex> guard(fileLimitLock);
    struct rlimit limit {};
    // If getrlimit fails, maxFileHandles keeps the value it held before.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
      state.maxFileHandles = clampLimit(limit.rlim_cur);
  }
  // Called after fileLimitLock is released, because setFilesPerClient takes that lock itself and
  // std::mutex is not recursive.
  return setFilesPerClient(settings.limitFiles);
}

int setFilesPerClient(int files) noexcept {
  if (files < 1 || files > 100) {
    coreFailure("Bad value to NewFilesPer: %d", files);
    return -1;
  }
  int failure = 0;
  {
    std::lock_guard<std::mutex> guard(fileLimitLock);
    // For example, 4 files per client with 100 clients needs (4 + 1) x 100 + 5 = 505 handles; the
    // sum is computed in long long so that a large limitClients cannot overflow int.
    const long long needed = (static_cast<long long>(files) + 1) * settings.limitClients + 5;
    // When the limit is already enough, nothing is asked of the system and nothing is traced.
    if (needed <= static_cast<long long>(state.maxFileHandles))
      return 0;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      failure = errno;
    } else {
      rlim_t wanted = static_cast<rlim_t>(needed);
      // The request never goes above the hard limit; an unlimited hard limit accepts any wanted
      // value.
      if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max)
        wanted = limit.rlim_max;
      // The soft limit already covers the wanted value (after any cap by the hard limit), so it is
      // only read again and never lowered.
      if (limit.rlim_cur == RLIM_INFINITY || wanted <= limit.rlim_cur) {
        state.maxFileHandles = clampLimit(limit.rlim_cur);
      } else {
        // Only the soft limit changes; rlim_max is passed back as it was read.
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
          failure = errno;
        else
          state.maxFileHandles = clampLimit(wanted);
      }
      // A cap by the hard limit can leave the limit short of what is needed; that is only traced,
      // and the call still returns 0.
      if (failure == 0 && state.diag != 0 && static_cast<long long>(state.maxFileHandles) < needed)
        coreDiag("File handle limit %u is below the %lld wanted\n", state.maxFileHandles, needed);
    }
  }
  if (failure != 0) {
    coreFailure("setrlimit failed, code %d", failure);
    return -2;
  }
  return 0;
}

void buildWindowTitle() noexcept {
  const char *version = state.diag != 0 ? kProgramVersion : "";
  const char *protocol = state.httpMode != 0 ? "HTTP" : "Gopher";
  // For example, HTTP on port 80 shows only the protocol, while HTTP on port 8080 adds ', port
  // 8080' taken from serverPort.
  const bool ownPort = state.port == (state.httpMode != 0 ? 80 : 70);
  if (ownPort)
    snprintf(settings.windowTitle, sizeof settings.windowTitle, "%s %s [%s]", kProgramName, version,
             protocol);
  else
    snprintf(settings.windowTitle, sizeof settings.windowTitle, "%s %s [%s, port %s]", kProgramName,
             version, protocol, settings.serverPort);
}

void normaliseDataDir(char *dataDir) noexcept {
  size_t length = strlen(dataDir);
  // An empty name is left empty, with no slash appended.
  if (length == 0)
    return;
  for (size_t i = 0; i < length; ++i) {
    if (dataDir[i] == '\\')
      dataDir[i] = '/';
  }
  // The slash is appended only while the length is below 255, so the result and its NUL stay
  // within 256 bytes; a name of 255 characters is left without it.
  if (dataDir[length - 1] != '/' && length < static_cast<size_t>(kMaxNameLength)) {
    dataDir[length] = '/';
    dataDir[length + 1] = '\0';
  }
}

int settleFilterAndDataDir(int badOptions, char *failText) noexcept {
  failText[0] = '\0';
  if (settings.filter[0] == '\0')
    snprintf(settings.filter, sizeof settings.filter, "KeFilter");
  (void)addDefaultExtension(settings.filter, settings.serverPort);
  // The filter is looked up even when options were bad, but the bad-option failure is tested first
  // and takes precedence over a missing filter.
  bool found = newFilter(settings.filter);

  if (badOptions != 0) {
    snprintf(failText, 300, "%s was called with an invalid parameter", kProgramName);
    setFailureAdvice(firstRefusal);
    return -1;
  }
  if (!found) {
    snprintf(failText, 300, "Could not find the filter '%.255s'", settings.filter);
    // Emptied under stateLock, the lock that newFilter takes when it changes the filter.
    std::lock_guard<std::mutex> guard(stateLock);
    settings.filter[0] = '\0';
    return -1;
  }

  if (settings.dataDir[0] == '\0') {
    // Asks for 10 characters of room, the length of '/KeGopher/'; if getcwd fails, dataDir stays
    // empty and normaliseDataDir leaves it empty.
    auto directory = queryCurrentDirectory(10);
    const char *tail = state.httpMode != 0 ? "/KeHTTP/" : "/KeGopher/";
    if (directory)
      snprintf(settings.dataDir, sizeof settings.dataDir, "%s%s",
               *directory == "/" ? "" : directory->c_str(), tail);
  }
  normaliseDataDir(settings.dataDir);
  return 0;
}

std::optional<std::string> queryCurrentDirectory(int extra) noexcept {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    if (state.diag != 0)
      coreDiag("DQCDir failed RC=%d\n", errno);
    return std::nullopt;
  }
  // A negative extra counts as 0; the sum must stay below PATH_MAX so that the caller can append
  // to the result.
  if (strlen(buffer) + static_cast<size_t>(extra < 0 ? 0 : extra) >= sizeof buffer)
    return std::nullopt;
  try {
    return std::string(buffer);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> findInWorkingDirectory(const char *name) noexcept {
  // Only a plain name in the working directory is accepted; a null name, a blank name, or a name
  // holding a blank, '/', '\' or ':' gives nothing.
  if (name == nullptr || isBlank(name) || strpbrk(name, " /\\:") != nullptr)
    return std::nullopt;
  const size_t length = strlen(name);
  // The room asked for is the name's length, capped at 4096, plus one for the joining '/'.
  auto directory = queryCurrentDirectory(static_cast<int>(length > 4096 ? 4096 : length) + 1);
  if (!directory)
    return std::nullopt;
  try {
    std::string path = *directory;
    if (path != "/")
      path += '/';
    path += name;
    if (path.size() > static_cast<size_t>(kMaxNameLength))
      return std::nullopt;
    // Non-blocking, so that a FIFO of that name cannot hang start-up.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return std::nullopt;
    struct stat info {};
    // Anything that opens for reading and is not a directory counts, a FIFO included; the
    // descriptor is closed at once, and only the path is kept.
    const bool isFile = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    ::close(fd);
    if (!isFile)
      return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

bool fileInWorkingDirectory(const char *name) noexcept {
  return findInWorkingDirectory(name).has_value();
}

bool isDirectory(const char *path) noexcept {
  // A relative path is refused without touching the file system.
  if (path == nullptr || path[0] != '/')
    return false;
  char copy[PATH_MAX];
  const size_t length = strlen(path);
  if (length >= sizeof copy)
    return false;
  memcpy(copy, path, length + 1);
  // For example, '/srv/data/' is tested as '/srv/data', while '/' stays '/'.
  if (length > 1 && copy[length - 1] == '/')
    copy[length - 1] = '\0';
  struct stat info {};
  return stat(copy, &info) == 0 && S_ISDIR(info.st_mode);
}

bool newFilter(const char *name) noexcept {
  auto path = findInWorkingDirectory(name);
  if (!path)
    return false;
  std::shared_ptr<const std::string> shared;
  try {
    // The shared path is built before stateLock is taken, so the lock covers only the pointer
    // swap; a caller still holding the old path from currentFilterPath keeps it alive.
    shared = std::make_shared<const std::string>(std::move(*path));
  } catch (...) {
    return false;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  state.currentFilter = std::move(shared);
  // The copy is skipped when name is settings.filter itself, as in settleFilterAndDataDir, because
  // snprintf from an array into that same array would overlap.
  if (name != settings.filter && strcmp(name, settings.filter) != 0)
    snprintf(settings.filter, sizeof settings.filter, "%s", name);
  return true;
}

std::shared_ptr<const std::string> currentFilterPath() noexcept {
  std::lock_guard<std::mutex> guard(stateLock);
  // Returns a copy of the shared pointer, so the caller's path stays valid after a later
  // newFilter.
  return state.currentFilter;
}
