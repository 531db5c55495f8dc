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

#include "core/core_hooks.h"
#include "core/helpers.h"

namespace {

// Serialises changes of the file-handle limit (main thread, SET, the Limits page)
// and guards `state.maxFileHandles` (lock order: core/server_state.h).
std::mutex fileLimitLock;

enum class OptionWord {
  port,
  http,
  gopher,
  dataDir,
  filter,
  quietFail,
  diag,
  diag2,
  reuse,
  trace,
  diagMsg,
  test,
  console,
  unknown
};

struct OptionName {
  const char *word;
  OptionWord option;
};

constexpr OptionName kOptions[] = {
    {"PORT", OptionWord::port},       {"HTTP", OptionWord::http},
    {"GOPHER", OptionWord::gopher},   {"DATADIR", OptionWord::dataDir},
    {"FILTER", OptionWord::filter},   {"QUIETFAIL", OptionWord::quietFail},
    {"DIAG", OptionWord::diag},       {"DIAG2", OptionWord::diag2},
    {"REUSE", OptionWord::reuse},     {"TRACE", OptionWord::trace},
    {"DIAGMSG", OptionWord::diagMsg}, {"TEST", OptionWord::test},
    {"CONSOLE", OptionWord::console},
};

OptionWord findOption(const char *argument) {
  for (const OptionName &o : kOptions) {
    if (equalsIgnoreCase(argument, o.word))
      return o.option;
  }
  return OptionWord::unknown;
}

// Applies HTTP (http 1) or GOPHER (0); false on a conflict with the other protocol.
bool chooseProtocol(Flag http) {
  if (state.protocolGiven != 0 && state.httpMode != http)
    return false;
  state.httpMode = http;
  state.protocolGiven = 1;
  state.port = http != 0 ? 80 : 70;
  return true;
}

// Copies an option's value into a 256-byte setting; false when it is too long.
bool copyName(char *target, const char *value) {
  if (strlen(value) > static_cast<size_t>(kMaxNameLength))
    return false;
  snprintf(target, kMaxNameLength + 1, "%s", value);
  return true;
}

unsigned clampLimit(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > UINT_MAX)
    return UINT_MAX;
  return static_cast<unsigned>(limit);
}

} // namespace

int parseStartOptions(int argc, const char *const *argv) noexcept {
  bool bad = false;
  int portOption = 0;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    char outcome[300] = "";
    switch (findOption(argument)) {
    case OptionWord::port: {
      if (value == nullptr) {
        snprintf(outcome, sizeof outcome, " -- without number");
        bad = true;
        break;
      }
      ++i;
      int number = parseInteger(value);
      if (number < 1 || number > 65535) {
        snprintf(outcome, sizeof outcome, " -- bad number '%.250s'", value);
        bad = true;
        break;
      }
      portOption = number;
      snprintf(outcome, sizeof outcome, "-- %li", static_cast<long>(number));
      break;
    }
    case OptionWord::http:
    case OptionWord::gopher:
      if (!chooseProtocol(findOption(argument) == OptionWord::http ? 1 : 0)) {
        snprintf(outcome, sizeof outcome, " -- protocol conflict");
        bad = true;
      }
      break;
    case OptionWord::dataDir:
    case OptionWord::filter: {
      const bool isDir = findOption(argument) == OptionWord::dataDir;
      if (value == nullptr) {
        snprintf(outcome, sizeof outcome, isDir ? " -- without directory" : " -- without name");
        bad = true;
        break;
      }
      ++i;
      if (!copyName(isDir ? settings.dataDir : settings.filter, value)) {
        snprintf(outcome, sizeof outcome,
                 isDir ? " -- directory too long" : " -- filter name too long");
        bad = true;
        break;
      }
      snprintf(outcome, sizeof outcome, " -- %s", value);
      break;
    }
    case OptionWord::quietFail:
      state.quietFail = 1;
      break;
    case OptionWord::diag:
      state.diag = 1;
      break;
    case OptionWord::diag2:
      state.diag2 = 1;
      break;
    case OptionWord::reuse:
      state.reuse = 1;
      break;
    case OptionWord::trace:
      state.trace = 1;
      break;
    case OptionWord::diagMsg:
      state.diagMsg = 1;
      break;
    case OptionWord::test:
      state.test = 1;
      break;
    case OptionWord::console:
      state.console = 1;
      break;
    case OptionWord::unknown:
      snprintf(outcome, sizeof outcome, " -- ignored");
      bad = true;
      break;
    }
    if (state.diag != 0)
      coreDiag("%s: '%.300s' requested%s\n", kProgramName, argument, outcome);
  }

  if (portOption != 0)
    state.port = portOption;
  if (state.port == 0)
    state.port = 70;
  if (state.diag2 != 0)
    state.diag = 1;
  if (state.diag != 0)
    state.trace = 1;
  return bad ? -1 : 0;
}

void deriveStartNames(time_t startTime) noexcept {
  formatStamp(startTime, settings.startStamp);
  state.processId = static_cast<int>(getpid());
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
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
      state.maxFileHandles = clampLimit(limit.rlim_cur);
  }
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
    const long long needed = (static_cast<long long>(files) + 1) * settings.limitClients + 5;
    if (needed <= static_cast<long long>(state.maxFileHandles))
      return 0;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      failure = errno;
    } else {
      rlim_t wanted = static_cast<rlim_t>(needed);
      if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max)
        wanted = limit.rlim_max;
      if (limit.rlim_cur == RLIM_INFINITY || wanted <= limit.rlim_cur) {
        state.maxFileHandles = clampLimit(limit.rlim_cur);
      } else {
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
          failure = errno;
        else
          state.maxFileHandles = clampLimit(wanted);
      }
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
  if (length == 0)
    return;
  for (size_t i = 0; i < length; ++i) {
    if (dataDir[i] == '\\')
      dataDir[i] = '/';
  }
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
  FilterRecord *found = newFilter(settings.filter);

  if (badOptions != 0) {
    snprintf(failText, 300, "%s was called with an invalid parameter", kProgramName);
    return -1;
  }
  if (found == nullptr) {
    snprintf(failText, 300, "Could not find the filter '%.255s'", settings.filter);
    std::lock_guard<std::mutex> guard(stateLock);
    settings.filter[0] = '\0';
    return -1;
  }

  if (settings.dataDir[0] == '\0') {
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
  if (strlen(buffer) + static_cast<size_t>(extra < 0 ? 0 : extra) >= sizeof buffer)
    return std::nullopt;
  try {
    return std::string(buffer);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> findInWorkingDirectory(const char *name) noexcept {
  if (name == nullptr || isBlank(name) || strpbrk(name, " /\\:") != nullptr)
    return std::nullopt;
  const size_t length = strlen(name);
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
  if (path == nullptr || path[0] != '/')
    return false;
  char copy[PATH_MAX];
  const size_t length = strlen(path);
  if (length >= sizeof copy)
    return false;
  memcpy(copy, path, length + 1);
  if (length > 1 && copy[length - 1] == '/')
    copy[length - 1] = '\0';
  struct stat info {};
  return stat(copy, &info) == 0 && S_ISDIR(info.st_mode);
}

FilterRecord *newFilter(const char *name) noexcept {
  auto path = findInWorkingDirectory(name);
  if (!path)
    return nullptr;
  auto *record = static_cast<FilterRecord *>(calloc(1, sizeof(FilterRecord)));
  char *copy = strdup(path->c_str());
  if (record == nullptr || copy == nullptr) {
    free(record);
    free(copy);
    return nullptr;
  }
  record->path = copy;
  std::lock_guard<std::mutex> guard(stateLock);
  record->next = state.currentFilter;
  state.currentFilter = record;
  if (name != settings.filter && strcmp(name, settings.filter) != 0)
    snprintf(settings.filter, sizeof settings.filter, "%s", name);
  return record;
}

void freeFilterRecords(FilterRecord *list) noexcept {
  while (list != nullptr) {
    FilterRecord *next = list->next;
    free(list->path);
    free(list);
    list = next;
  }
}
