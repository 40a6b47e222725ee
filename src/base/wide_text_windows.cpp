/*
 * Each conversion calls the system twice: with no buffer to learn the length, then to fill a
 * string of that size.
 */
#include "base/wide_text.hpp"

#include <algorithm>

namespace ferrox::os {

std::string Utf8(std::wstring_view wide) {
  const int units = static_cast<int>(wide.size());
  // The length is passed explicitly, so no terminator is counted; 0 units, like a failure, gives
  // an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view utf8) {
  const int bytes = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, out.data(), n);
  return out;
}

}  // namespace ferrox::os
