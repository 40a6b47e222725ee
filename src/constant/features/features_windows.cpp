#include "constant/features/features.hpp"

#include <windows.h>

namespace ferrox::constant::features {

// The system's own version call: the documented ones report what the program's manifest declares
// rather than the running release. Major, minor and build number.
const KernelVersion& OSVersion() {
  static const KernelVersion version = [] {
    KernelVersion v;
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll != nullptr ? reinterpret_cast<GetVersionFn>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                                : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get != nullptr && get(&info) == 0) {
      v = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
    }
    return v;
  }();
  return version;
}

}  // namespace ferrox::constant::features
