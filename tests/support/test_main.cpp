// The entry of every test executable. The engine's I/O threads run until the process ends, as they
// do in `core`; returning from main would run static destructors under them (freed error sentinels,
// torn-down pools), so the process ends here once the leak check has run.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#if defined(FERROX_ASAN) && !defined(FERROX_FUZZING)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // ctest runs each area in shards (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the environment). A
  // process started with a filter of its own, such as a test's child process that runs one named
  // test, must run exactly what the filter names, not its share of it.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_filter")) {
#ifdef _WIN32
      // An empty value removes the variable.
      ::_putenv("GTEST_TOTAL_SHARDS=");
      ::_putenv("GTEST_SHARD_INDEX=");
#else
      ::unsetenv("GTEST_TOTAL_SHARDS");
      ::unsetenv("GTEST_SHARD_INDEX");
#endif
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#if defined(FERROX_ASAN) && !defined(FERROX_FUZZING)
  // Exits with an error of its own when something leaked.
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(status);
}
