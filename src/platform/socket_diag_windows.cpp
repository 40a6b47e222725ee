// The owner tables of the IP helper name each socket's owning process in the row itself, so no
// descriptor scan follows a match. The table functions and the process image query are bound by
// name on first use: a system without them still runs the engine, with process rules skipped.
#include "platform/socket_diag.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/owner_table.hpp"
#include "base/wide_text.hpp"

namespace ferrox::platform {
namespace {

// GetExtendedTcpTable and GetExtendedUdpTable share one shape: (table, size, sorted, family,
// class, reserved).
using ExtendedTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);
using QueryImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

constexpr ULONG kAfInet = 2, kAfInet6 = 23;
constexpr int kTcpTableOwnerPidConnections = 4;
constexpr int kUdpTableOwnerPid = 1;
constexpr DWORD kInsufficientBuffer = 122;
// A table that keeps growing between the size query and the read is asked for again, a few times.
constexpr int kTableReads = 8;
constexpr DWORD kImageNameUnits = 32768;

struct OwnerTableBindings {
  ExtendedTableFn tcp_table = nullptr;
  ExtendedTableFn udp_table = nullptr;
  QueryImageNameFn image_name = nullptr;
  Error failure;
};

std::string SystemText(DWORD code) { return Error::FromSystemCode(static_cast<int>(code)).Message(); }

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& out, Error& failure) {
  FARPROC proc = ::GetProcAddress(module, name);
  if (proc == nullptr) {
    failure = Error::Format("GetProcAddress of {} failed: {}", name, SystemText(::GetLastError()));
    return false;
  }
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

// Filled once per process; concurrent first callers wait for it.
const OwnerTableBindings& OwnerTableCalls() {
  static const OwnerTableBindings bindings = [] {
    OwnerTableBindings b;
    HMODULE iphlpapi = ::LoadLibraryW(L"iphlpapi.dll");
    if (iphlpapi == nullptr) {
      b.failure = Error::Format("LoadLibrary iphlpapi.dll failed: {}", SystemText(::GetLastError()));
      return b;
    }
    if (!Bind(iphlpapi, "GetExtendedTcpTable", b.tcp_table, b.failure) ||
        !Bind(iphlpapi, "GetExtendedUdpTable", b.udp_table, b.failure)) {
      return b;
    }
    HMODULE kernel32 = ::LoadLibraryW(L"kernel32.dll");
    if (kernel32 == nullptr) {
      b.failure = Error::Format("LoadLibrary kernel32.dll failed: {}", SystemText(::GetLastError()));
      return b;
    }
    Bind(kernel32, "QueryFullProcessImageNameW", b.image_name, b.failure);
    return b;
  }();
  return bindings;
}

Result<std::vector<uint8_t>> ReadTable(ExtendedTableFn fn, ULONG family, int table_class) {
  std::vector<uint8_t> buf(8);
  for (int i = 0; i < kTableReads; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = fn(buf.data(), &size, FALSE, family, table_class, 0);
    if (rc == 0) return buf;
    if (rc != kInsufficientBuffer) return Error::Format("syscall error: {}", rc);
    buf.resize(size);
  }
  return Error::Format("syscall error: {}", kInsufficientBuffer);
}

}  // namespace

Result<std::vector<SocketRow>> DumpSockets(SocketProtocol protocol, SocketFamily family, bool) {
  const OwnerTableBindings& b = OwnerTableCalls();
  if (b.failure) return b.failure;
  const bool tcp = protocol == SocketProtocol::kTCP;
  const bool v4 = family == SocketFamily::kIPv4;
  const auto table = TRY(ReadTable(tcp ? b.tcp_table : b.udp_table, v4 ? kAfInet : kAfInet6,
                                   tcp ? kTcpTableOwnerPidConnections : kUdpTableOwnerPid));
  const OwnerTable kind = tcp ? (v4 ? OwnerTable::kTCP4 : OwnerTable::kTCP6) : (v4 ? OwnerTable::kUDP4 : OwnerTable::kUDP6);
  const auto parsed = TRY(ParseOwnerTable(table, kind));
  std::vector<SocketRow> rows;
  rows.reserve(parsed.size());
  for (const OwnerRow& r : parsed) {
    SocketRow row;
    row.local = r.local;
    row.local_port = r.local_port;
    row.state = r.state == kOwnerRowEstablished ? kTCPEstablished : 0;
    row.remote = r.remote;
    row.remote_port = r.remote_port;
    row.owner = r.pid;
    rows.push_back(std::move(row));
  }
  return rows;
}

Error ProbeSocketDiag() { return OwnerTableCalls().failure; }

// The tables name their owners: there is no holder to search for.
std::optional<int> FindSocketHolder(uint64_t) { return std::nullopt; }

Result<std::string> ExecutablePath(int pid) {
  if (pid == 0) return std::string(":System Idle Process");
  if (pid == 4) return std::string(":System");
  const OwnerTableBindings& b = OwnerTableCalls();
  if (b.failure) return b.failure;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error::FromSystemCode(static_cast<int>(::GetLastError()));
  std::vector<wchar_t> wide(kImageNameUnits);
  DWORD size = kImageNameUnits;
  const BOOL ok = b.image_name(process, 0, wide.data(), &size);
  const DWORD code = ::GetLastError();
  ::CloseHandle(process);
  if (!ok) return Error::FromSystemCode(static_cast<int>(code));
  return os::Utf8(std::wstring_view(wide.data(), size));
}

}  // namespace ferrox::platform
