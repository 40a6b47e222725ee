#include "base/os.hpp"

#include "base/error_text.hpp"
#include "base/wide_text.hpp"

#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <cwchar>
#include <thread>

namespace ferrox::os {

std::string_view SystemName() { return "windows"; }

std::string_view ProgramSuffix() { return ".exe"; }

int32_t LocalOffsetAt(std::time_t secs) {
  std::tm tm{};
  if (::localtime_s(&tm, &secs) != 0) return 0;
  // The local fields read back as if they were UTC: the difference is the offset.
  return static_cast<int32_t>(::_mkgmtime(&tm) - secs);
}


// Read in UTF-16: the narrow environment holds the text in the ANSI code page, which cannot
// spell every user name.
std::string UserHomeDir() {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  return profile != nullptr ? Utf8(profile) : "";
}

std::string SystemHostsFile() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "/etc/hosts";
  return Utf8(std::wstring_view(dir, n)) + "/Drivers/etc/hosts";
}

size_t AllowedCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<size_t>(std::popcount(static_cast<uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int ErrnoOfSystemError(int code) { return ErrnoOfWindowsCode(static_cast<uint32_t>(code)); }

void SecureZero(void* p, size_t n) { ::SecureZeroMemory(p, n); }

void ReleaseFreePages() { ::_heapmin(); }

}  // namespace ferrox::os
