#include "component/ca/safe_path.hpp"

#include <cstdlib>
#include <filesystem>

namespace ferrox::component::ca {

// Interim: resolves under $HOME and accepts every path until the home-directory rules are in.
Result<std::string> ResolveSafePath(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : ".") / p).lexically_normal().string();
}

}  // namespace ferrox::component::ca
