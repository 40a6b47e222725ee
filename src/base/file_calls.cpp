/*
 * Forwards each call to its Linux counterpart and leaves errno as that call set it.
 */
#include "base/file_calls.hpp"

#include <stdlib.h>

#include <cerrno>

namespace ferrox::os {

int OpenFile(const std::string& path, int flags, unsigned mode, bool follow) {
  return ::open(path.c_str(), flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), mode);
}

int CreateTempFile(std::string& tmpl, unsigned mode) {
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  // mkostemp creates the file with 0600, and fchmod is not narrowed by the umask, as the mode
  // given to open is.
  if (fd >= 0) ::fchmod(fd, mode);
  return fd;
}

int SetFileMode(int fd, unsigned mode) { return ::fchmod(fd, mode); }

int SyncFile(int fd) { return ::fsync(fd); }

int MakeDir(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), mode); }

int ReplaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

bool ModifiedTime(const std::string& path, int64_t* unix_ns) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *unix_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// The null time pair sets the access time as well; a path that does not exist is an error, not
// created.
int TouchFile(const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

std::string TempFolder() { return "/tmp"; }

}  // namespace ferrox::os
