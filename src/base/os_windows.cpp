#include "base/os.hpp"

#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <thread>

namespace ferrox::os {

int32_t LocalOffsetAt(std::time_t secs) {
  std::tm tm{};
  if (::localtime_s(&tm, &secs) != 0) return 0;
  // The local fields read back as if they were UTC: the difference is the offset.
  return static_cast<int32_t>(::_mkgmtime(&tm) - secs);
}

std::string UserHomeDir() {
  const char* profile = std::getenv("USERPROFILE");
  return profile != nullptr ? profile : "";
}

size_t AllowedCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<size_t>(std::popcount(static_cast<uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
// `r` through one of the system's invariant case mappings, in UTF-16 (astral code points as a
// surrogate pair); `r` itself when the mapping changes its length.
char32_t MapCase(char32_t r, DWORD flags) {
  wchar_t in[2], out[4];
  int n = 1;
  if (r < 0x10000) {
    in[0] = static_cast<wchar_t>(r);
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  }
  const int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  }
  return r;
}
}  // namespace

char32_t SimpleFold(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
  return MapCase(MapCase(r, LCMAP_UPPERCASE), LCMAP_LOWERCASE);
}

void SecureZero(void* p, size_t n) { ::SecureZeroMemory(p, n); }

void ReleaseFreePages() { ::_heapmin(); }

}  // namespace ferrox::os
