// The entry of every test executable. The engine's I/O threads run until the process ends, as they
// do in `core`; returning from main would run static destructors under them (freed error sentinels,
// torn-down pools), so the process ends here once the leak check has run.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(FERROX_ASAN) && !defined(FERROX_FUZZING)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#if defined(FERROX_ASAN) && !defined(FERROX_FUZZING)
  // Exits with an error of its own when something leaked.
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(status);
}
