// The engine is started from the program file's resolved path while the handle its bytes were
// hashed through is still open (program_file_windows.cpp). It inherits exactly the handles named
// in its attribute list (standard input and output and the write end of the standard-error pipe),
// whatever other inheritable handles the helper holds at that moment.
#include "helper/service/hub/engine.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "helper/service/hub/command_line.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/os_error.hpp"
#include "base/wide_text.hpp"

namespace ferrox::helper::service::hub {
namespace {

struct EngineChild {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
};

struct EngineSlot {
  std::mutex mu;  // the slot lock; the ring lock may be taken under it, never the reverse
  std::optional<EngineChild> child;
};

EngineSlot& Slot() {
  static EngineSlot* slot = new EngineSlot;
  return *slot;
}

// Ends the engine and waits for it; failures (a process already gone) are ignored.
void StopLocked(EngineSlot& slot) {
  if (!slot.child) return;
  ::TerminateProcess(slot.child->process, 1);
  ::WaitForSingleObject(slot.child->process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(slot.child->process, &code);
  ::CloseHandle(slot.child->process);
  ::CloseHandle(slot.child->thread);
  slot.child.reset();
}

using os::Utf8;
using os::Wide;

// The helper's environment with SAFE_PATHS set as asked, as a UTF-16 block.
std::wstring EnvironmentBlock(const std::optional<std::string>& home_dir) {
  std::vector<std::string> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) entries.push_back(Utf8(e));
    ::FreeEnvironmentStringsW(env);
  }
  std::wstring block;
  for (const std::string& e : EngineEnvironment(std::move(entries), home_dir)) {
    block += Wide(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of one of the helper's standard handles, or null when it has none.
HANDLE InheritableCopy(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Handles that live only for one start.
struct StartHandles {
  HANDLE err_read = nullptr, err_write = nullptr, in = nullptr, out = nullptr;
  ~StartHandles() {
    for (HANDLE h : {err_read, err_write, in, out}) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }
};

// Creates the process; returns the child, or fills `err` with a Win32 error.
std::optional<EngineChild> Launch(const ProgramFile& program, const std::string& path, const std::string& arg,
                                  const std::optional<std::string>& home_dir, DWORD& err, HANDLE& stderr_read) {
  StartHandles h;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&h.err_read, &h.err_write, &inherit, 0) ||
      !::SetHandleInformation(h.err_read, HANDLE_FLAG_INHERIT, 0)) {
    err = ::GetLastError();
    return std::nullopt;
  }
  h.in = InheritableCopy(STD_INPUT_HANDLE);
  h.out = InheritableCopy(STD_OUTPUT_HANDLE);
  std::vector<HANDLE> inherited{h.err_write};
  for (HANDLE x : {h.in, h.out}) {
    if (x != nullptr) inherited.push_back(x);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    err = ::GetLastError();
    return std::nullopt;
  }
  std::optional<EngineChild> child;
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    err = ::GetLastError();
  } else {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = h.in;
    si.StartupInfo.hStdOutput = h.out;
    si.StartupInfo.hStdError = h.err_write;
    si.lpAttributeList = attributes;
    std::wstring command = Wide(EngineCommandLine(path, arg));
    std::wstring environment = EnvironmentBlock(home_dir);
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(program.resolved_path().c_str(), command.data(), nullptr, nullptr, TRUE,
                         EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                         &si.StartupInfo, &pi)) {
      child = EngineChild{pi.hProcess, pi.hThread};
      stderr_read = std::exchange(h.err_read, nullptr);
    } else {
      err = ::GetLastError();
    }
  }
  ::DeleteProcThreadAttributeList(attributes);
  return child;
}

}  // namespace

void forwardStderr(FileHandle file) {
  HANDLE pipe = reinterpret_cast<HANDLE>(file);
  LineSplitter splitter;
  auto emit = [](const std::string& line) { appendLog(line); };
  std::array<char, 8192> buffer;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      // Every holder of the write end has gone (normally: the engine ended): the end of the stream.
      if (::GetLastError() == ERROR_BROKEN_PIPE) splitter.End(emit);
      break;  // any other failure drops the partial line with the stream
    }
    if (n == 0) {
      splitter.End(emit);
      break;
    }
    splitter.Feed(std::string_view(buffer.data(), n), emit);
  }
  ::CloseHandle(pipe);
}

std::string startEngine(const ProgramFile& program, const std::string& path, const std::string& arg,
                        const std::optional<std::string>& home_dir) {
  EngineSlot& slot = Slot();
  // One lock from the end of the earlier engine to the store of the new one: two overlapping
  // starts can never leave two engines alive.
  std::lock_guard lock(slot.mu);
  StopLocked(slot);

  DWORD err = 0;
  HANDLE stderr_read = nullptr;
  std::optional<EngineChild> child;
  if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos ||
      (home_dir && home_dir->find('\0') != std::string::npos)) {
    err = ERROR_INVALID_PARAMETER;  // a NUL cannot pass through a command line or environment string
  } else if (program.file() == kNoFile) {
    err = program.copy_error() != 0 ? static_cast<DWORD>(program.copy_error()) : ERROR_INVALID_HANDLE;
  } else {
    child = Launch(program, path, arg, home_dir, err, stderr_read);
  }
  if (!child) {
    std::string text = OsErrorText(static_cast<int>(err));
    appendLog(text);
    return text;
  }
  slot.child = *child;
  try {
    std::thread(forwardStderr, reinterpret_cast<FileHandle>(stderr_read)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the engine's log reader: %s\n", e.what());
    std::_Exit(1);
  }
  return {};
}

std::string stopEngine() {
  EngineSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  StopLocked(slot);
  return {};
}

}  // namespace ferrox::helper::service::hub
