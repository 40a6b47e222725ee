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
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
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
