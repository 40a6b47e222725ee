// Text helpers of the name filters that groups and providers share: patterns separated by
// backquotes, type names separated by "|", URLs with blanks around them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "rules/regexp.hpp"

namespace ferrox::adapter::provider {

// Every piece between separators, the empty ones included ("a``b" gives three).
inline std::vector<std::string> SplitAll(std::string_view text, char sep) {
  const std::vector<std::string_view> pieces = Split(text, sep);
  return {pieces.begin(), pieces.end()};
}

// Every backquote-separated piece compiled case-sensitively, in order; an empty piece matches
// every name. The first compile error is returned.
inline Result<std::vector<rules::RegexpPtr>> CompilePieces(std::string_view text) {
  std::vector<rules::RegexpPtr> out;
  for (const auto& piece : SplitAll(text, '`')) {
    auto re = rules::Regexp::Compile(piece);
    if (!re) return re.error();
    out.push_back(*re);
  }
  return out;
}

}  // namespace ferrox::adapter::provider
