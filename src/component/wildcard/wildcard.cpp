/*
 * Settles the trivial patterns by direct comparison and leaves the rest to an iterative scan that
 * remembers one star and needs neither recursion nor allocation.
 */
#include "component/wildcard/wildcard.hpp"

#include <cstddef>

namespace ferrox::component::wildcard {

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return MatchByString(pattern, name);
}

bool MatchByString(std::string_view pattern, std::string_view name) {
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0;
  size_t n = 0;
  size_t star = kNone;   // position of the remembered "*"
  size_t star_n = 0;     // name position when it was seen
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      star_n = n;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star == kNone) {
      return false;
    } else {
      // Lets the star take one more byte and retries: for "*bc" on "abbc", star_n becomes 1, then
      // 2, where "bc" fits.
      ++star_n;
      n = star_n;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace ferrox::component::wildcard
