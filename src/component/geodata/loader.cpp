#include "component/geodata/loader.hpp"

#include "component/trie/unicode.hpp"
#include "constant/path.hpp"

namespace ferrox::component::geodata {

std::string ResolveGeoFile(std::string_view filename) {
  const std::string home = constant::path().HomeDir();
  return constant::CleanPath(home + "/" + std::string(filename));
}

bool SameListName(std::string_view name, std::string_view want) {
  if (name.size() == want.size() && name == want) return true;
  return trie::detail::ToLower(name) == trie::detail::ToLower(want);
}

}  // namespace ferrox::component::geodata
