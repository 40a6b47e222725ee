#include "hub/route/own_program.hpp"

#include <shellapi.h>

#include <cerrno>

#include "base/error_text.hpp"
#include "base/wide_text.hpp"

namespace ferrox::hub::route {
namespace {

std::string ProgramUtf8(const wchar_t* wide, int units) { return os::Utf8(std::wstring_view(wide, units)); }

std::wstring ProgramWide(const std::string& text) { return os::Wide(text); }

// One argument written so that the system's command-line parsing gives it back unchanged: quoted
// when empty or holding a blank, a tab or a quote; a quote escaped, and the backslashes before a
// quote (or before the closing one) doubled.
void AppendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::vector<std::string> OwnCommandLine() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(ProgramUtf8(argv[i], static_cast<int>(std::wcslen(argv[i]))));
  ::LocalFree(argv);
  return args;
}

Result<std::string> OwnExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::FromSystemCode(static_cast<int>(::GetLastError()));
    if (n < path.size()) return ProgramUtf8(path.data(), static_cast<int>(n));
    path.resize(path.size() * 2);
  }
}

// The successor shares this process's standard handles: they are made inheritable for it, and
// every other handle the engine opens is not.
int StartProgram(const std::string& exe, const std::vector<std::string>& args) {
  const std::wstring program = ProgramWide(exe);
  std::wstring line;
  AppendArgument(line, program);
  for (const std::string& a : args) AppendArgument(line, ProgramWide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return ErrnoOfWindowsCode(::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

}  // namespace ferrox::hub::route
