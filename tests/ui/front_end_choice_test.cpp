// Choosing the front end: the CONSOLE word among the options, and a named display.
#include "ui/front_end_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// CONSOLE counts in any letter case, but only as a whole word standing as an option. Right after
// FILTER, datadir or PORT it is taken as that option's value and ignored. A word such as CONSOLES
// does not count.
TEST(FrontEndChoice, ConsoleWord) {
  struct Case {
    const char *name;
    std::vector<const char *> words;
    bool console;
  };
  const Case cases[] = {
      {"no options", {}, false},
      {"CONSOLE", {"HTTP", "CONSOLE"}, true},
      {"any case", {"Console", "PORT", "8080"}, true},
      {"a filter named console", {"FILTER", "console"}, false},
      {"a data directory named CONSOLE", {"datadir", "CONSOLE", "HTTP"}, false},
      {"a port value that is the word", {"PORT", "console"}, false},
      {"after a value", {"PORT", "80", "CONSOLE"}, true},
      {"part of a word is not the word", {"CONSOLES"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a program name first, because the function takes argc and argv as main receives them.
    std::vector<const char *> argv{"kestrum"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(consoleWordGiven(static_cast<int>(argv.size()), argv.data()), c.console);
  }
}

// A display counts as named when DISPLAY or WAYLAND_DISPLAY is set to a non-empty value; a
// variable set to "" counts as unset.
TEST(FrontEndChoice, DisplayNamed) {
  struct Saved {
    const char *name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  // Saves both variables before the test changes them, recording whether each was set so that it
  // can be restored.
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = getenv(name);
    saved.push_back({name, value != nullptr ? value : "", value != nullptr});
  }
  struct Case {
    const char *display;
    const char *wayland; // null: unset
    bool named;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {":0", nullptr, true}, {nullptr, "wayland-0", true},
      {"", nullptr, false},      {"", "", false},       {"", "wayland-1", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.display ? c.display : "unset") + "/" +
                 (c.wayland ? c.wayland : "unset"));
    if (c.display != nullptr)
      setenv("DISPLAY", c.display, 1);
    else
      unsetenv("DISPLAY");
    if (c.wayland != nullptr)
      setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(displayNamed(), c.named);
  }
  // Puts each variable back as it was, unsetting those that were unset at the start.
  for (const Saved &s : saved) {
    if (s.set)
      setenv(s.name, s.value.c_str(), 1);
    else
      unsetenv(s.name);
  }
}

} // namespace
