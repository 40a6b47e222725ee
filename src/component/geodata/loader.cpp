/*
 * Shared helpers for the geodata loaders: placing a list file under the home directory, reading a
 * file into one string, and comparing list names without regard to letter case.
 */
#include "component/geodata/loader.hpp"

#include <cerrno>

#include "base/file_calls.hpp"
#include "component/trie/unicode.hpp"
#include "constant/path.hpp"

namespace ferrox::component::geodata {

std::string ResolveGeoFile(std::string_view filename) {
  const std::string home = constant::path().HomeDir();
  return constant::CleanPath(home + "/" + std::string(filename));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = os::OpenFile(path, O_RDONLY);
  if (fd < 0) return Error::Format("open {}: {}", path, Error::FromErrno(errno).Message());
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve: the loop below reads until end of file, so the result
  // does not depend on it.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      const Error err = Error::Format("read {}: {}", path, Error::FromErrno(errno).Message());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool SameListName(std::string_view name, std::string_view want) {
  // Identical names skip lower-casing both sides.
  if (name.size() == want.size() && name == want) return true;
  return trie::detail::ToLower(name) == trie::detail::ToLower(want);
}

}  // namespace ferrox::component::geodata
