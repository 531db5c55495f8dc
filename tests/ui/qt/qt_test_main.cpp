// The Qt window tests' entry point: one QApplication for all of them, on Qt's
// offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
// Qt's own worker threads (its thread pool, font and glyph caches) are not built with
// ThreadSanitizer, so the hand-offs between them look like races. Reports whose
// stack passes through Qt's libraries are suppressed here, for these tests only.
extern "C" const char *__tsan_default_suppressions() {
  return "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n";
}
#endif

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
