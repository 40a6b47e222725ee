/*
 * Asks Windows for a process's memory counters: opens the process, calls GetProcessMemoryInfo
 * found by name at run time, and closes the handle on success and failure alike.
 */
#include "tunnel/statistic/manager.hpp"

#include <cerrno>

namespace ferrox::tunnel::statistic {
namespace {

// PROCESS_MEMORY_COUNTERS (psapi.h), declared here as documented: 72 bytes on 64-bit Windows.
struct ProcessMemoryCounters {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
// Two 4-byte DWORDs and eight 8-byte SIZE_Ts make 8 + 64 = 72 bytes, so a 32-bit build stops here.
static_assert(sizeof(ProcessMemoryCounters) == 72);

using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, ProcessMemoryCounters*, DWORD);
constexpr DWORD kQueryLimitedInformation = 0x1000;

// Bound by name on first use: a system without psapi.dll still runs the engine.
GetProcessMemoryInfoFn MemoryInfoFunction() {
  // The lookup runs once; a null result is kept for the life of the process too.
  static GetProcessMemoryInfoFn fn = [] {
    HMODULE psapi = ::LoadLibraryW(L"psapi.dll");
    FARPROC proc = psapi != nullptr ? ::GetProcAddress(psapi, "GetProcessMemoryInfo") : nullptr;
    return reinterpret_cast<GetProcessMemoryInfoFn>(reinterpret_cast<void*>(proc));
  }();
  return fn;
}

Error LastSystemError() {
  const DWORD code = ::GetLastError();
  // A code of 0 would read as success, so EINVAL stands in for it.
  return code != 0 ? Error::FromSystemCode(static_cast<int>(code)) : Error::FromErrno(EINVAL);
}

}  // namespace

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  HANDLE process = ::OpenProcess(kQueryLimitedInformation, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return LastSystemError();
  GetProcessMemoryInfoFn fn = MemoryInfoFunction();
  ProcessMemoryCounters counters{};
  counters.cb = sizeof counters;
  // Failures are held in err so that the handle is closed before returning, and the system code is
  // read before CloseHandle can change it.
  Error err;
  if (fn == nullptr) err = Error::New("GetProcessMemoryInfo is not available");
  else if (!fn(process, &counters, sizeof counters)) err = LastSystemError();
  ::CloseHandle(process);
  if (err) return err;
  return MemoryInfoStat{counters.WorkingSetSize, counters.PagefileUsage};
}

}  // namespace ferrox::tunnel::statistic
