#include "base/file_calls.hpp"

#include <io.h>
#include <sys/utime.h>

#include <cerrno>
#include <random>

#include "base/error_text.hpp"
#include "base/wide_text.hpp"

namespace ferrox::os {
namespace {

// The engine's paths are UTF-8; the narrow C library calls would read them in the ANSI code page.
std::wstring WidePath(const std::string& path) { return Wide(path); }

int FailedWithLastError() {
  errno = ErrnoOfWindowsCode(::GetLastError());
  return -1;
}

// Windows keeps one permission bit, read-only; a mode any writer may write leaves it clear.
int PermissionOf(unsigned mode) { return _S_IREAD | ((mode & 0222) != 0 ? _S_IWRITE : 0); }

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

}  // namespace

// Windows follows no links for a plain open of a file that is one; `follow` changes nothing.
int OpenFile(const std::string& path, int flags, unsigned mode, bool follow) {
  return ::_wopen(WidePath(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, PermissionOf(mode));
}

int CreateTempFile(std::string& tmpl, unsigned mode) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (tmpl.size() < 6 || !tmpl.ends_with("XXXXXX")) {
    errno = EINVAL;
    return -1;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = tmpl.size() - 6; i < tmpl.size(); ++i) tmpl[i] = kLetters[random() % kLetters.size()];
    const int fd = OpenFile(tmpl, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int SetFileMode(int, unsigned) { return 0; }

int SyncFile(int fd) { return ::_commit(fd); }

int MakeDir(const std::string& path, unsigned) { return ::_wmkdir(WidePath(path).c_str()); }

// The C library's rename fails where `to` exists.
int ReplaceFile(const std::string& from, const std::string& to) {
  if (::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  return FailedWithLastError();
}

bool ModifiedTime(const std::string& path, int64_t* unix_ns) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    FailedWithLastError();
    return false;
  }
  const int64_t ticks = (int64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  *unix_ns = (ticks - kUnixEpochTicks) * 100;
  return true;
}

int TouchFile(const std::string& path) { return ::_wutime(WidePath(path).c_str(), nullptr); }

std::string TempFolder() {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return ".";
  while (n > 0 && (dir[n - 1] == L'\\' || dir[n - 1] == L'/')) --n;
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, dir, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, dir, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace ferrox::os
