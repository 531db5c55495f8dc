// Fuzz target: the Kestrum.ini reader. The input is the whole file; its values are
// queried as start-up does and applied (the settings string and the window
// placement), and every line is unescaped.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/profile.h"
#include "core/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = [] {
    char folder[] = "/tmp/kestrum-fuzz-ini-XXXXXX";
    if (mkdtemp(folder) == nullptr)
      abort();
    return std::string(folder) + "/Kestrum.ini";
  }();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
    abort();
  close(fd);

  Profile profile;
  if (profile.open(path) != 0)
    return 0;
  static const char *const keys[] = {"Settings", "DataDir", "Filter", "WinState", "WinPos"};
  char values[5][600];
  for (int i = 0; i < 5; ++i) {
    int n = profile.query("Kestrum.80", keys[i], values[i], sizeof values[i]);
    if (n < 0 || n > static_cast<int>(sizeof values[i]))
      abort();
    if (n == 0)
      values[i][0] = '\0';
  }
  parseSettings(values[0]);
  parseWindowPlacement(values[3], values[4]);
  char settingsText[160];
  if (formatSettings(settingsText) >= static_cast<int>(sizeof settingsText))
    abort();

  std::string text(reinterpret_cast<const char *>(data), size);
  // Escaping then unescaping gives any text back unchanged.
  if (unescapeProfileValue(escapeProfileValue(text)) != text)
    abort();
  (void)unescapeProfileValue(text);
  return 0;
}
