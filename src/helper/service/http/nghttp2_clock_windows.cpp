// nghttp2 as Debian patches it (its stream-reset rate limit) reads the clock through
// clock_gettime where the system has it, falling back on a time_now_sec() that it compiles only
// where GetTickCount64 is missing; mingw-w64 has both, so the library built for Windows calls a
// function it does not have. This is that fallback. A library built with only one of the two
// clocks never calls it, and then nothing here is linked.
#include <cstdint>
#include <ctime>

extern "C" uint64_t time_now_sec(void) {
  const std::time_t t = std::time(nullptr);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<uint64_t>(t);
}
