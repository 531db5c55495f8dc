/*
 * Chooses the front end from the raw arguments and the environment. `consoleWordGiven` scans the
 * option words and steps over the word after PORT, DATADIR or FILTER; `displayNamed` accepts only
 * a non-empty display variable.
 */
#include "ui/front_end_choice.h"

#include <cstdlib>

#include "core/helpers.h"

namespace {

bool takesValue(const char *word) noexcept {
  return equalsIgnoreCase(word, "PORT") || equalsIgnoreCase(word, "DATADIR") ||
         equalsIgnoreCase(word, "FILTER");
}

bool variableSet(const char *name) noexcept {
  const char *value = getenv(name);
  return value != nullptr && value[0] != '\0';
}

} // namespace

bool consoleWordGiven(int argc, const char *const *argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    if (takesValue(argv[i]))
      ++i;
    else if (equalsIgnoreCase(argv[i], "CONSOLE"))
      return true;
  }
  return false;
}

bool displayNamed() noexcept {
  return variableSet("DISPLAY") || variableSet("WAYLAND_DISPLAY");
}
