/*
 * Looks up the system's UTF-16 message for a Win32 code, converts it to UTF-8, trims its end and
 * appends the code.
 */
#include "helper/service/hub/os_error.hpp"

#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

namespace ferrox::helper::service::hub {

std::string OsErrorText(int err) {
  wchar_t* text = nullptr;
  // Inserts such as %1 stay as text, since no arguments are passed to fill them.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    // This first call only measures; n leaves out the terminating null, so none ends up in the
    // message.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    message.resize(static_cast<size_t>(std::max(size, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), size, nullptr, nullptr);
  }
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  // A code without system text still gets a description: 99999 would give "error 99999 (os error
  // 99999)".
  if (message.empty()) message = fmt::format("error {}", err);
  return fmt::format("{} (os error {})", message, err);
}

}  // namespace ferrox::helper::service::hub
