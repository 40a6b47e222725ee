// The owner tables of Windows (GetExtendedTcpTable and GetExtendedUdpTable) name the owning process
// of each row directly, with no descriptor scan between; the process lookup is to read them in
// place of the rows and holders below, which describe the Linux tables. Until then the rows are
// not offered, and only a process's image path is.
#include "platform/socket_diag.hpp"

#include <windows.h>

#include <iterator>
#include <system_error>

namespace ferrox::platform {

namespace {
constexpr const char* kNoTables = "socket tables: not supported on current platform";
Error SystemError(DWORD code) { return SystemError(code); }
}  // namespace

Result<std::vector<SocketRow>> DumpSockets(SocketProtocol, int, bool) {
  return Error::New(kNoTables, ErrorKind::kNoSupport);
}

Error ProbeSocketDiag() { return Error::New(kNoTables, ErrorKind::kNoSupport); }

std::optional<int> FindSocketHolder(uint64_t) { return std::nullopt; }

Result<std::string> ExecutablePath(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return SystemError(::GetLastError());
  wchar_t wide[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(wide));
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, wide, &size);
  const DWORD code = ::GetLastError();
  ::CloseHandle(process);
  if (!ok) return SystemError(code);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), path.data(), n, nullptr, nullptr);
  return path;
}

}  // namespace ferrox::platform
