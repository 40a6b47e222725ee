// Glob matching of names with "*" (any run of bytes, dots and the empty run included) and "?"
// (exactly one byte), as DOMAIN-WILDCARD and the process wildcard rules use it.
#pragma once

#include <string_view>

namespace ferrox::component::wildcard {

// An empty pattern matches only the empty name, "*" matches every name, an equal text matches;
// otherwise the byte-wise glob of MatchByString decides.
bool Match(std::string_view pattern, std::string_view name);

// The glob itself. It works on bytes and backtracks only to the most recent "*": once a later "*"
// is seen, an earlier one never absorbs more bytes, which keeps the test linear in practice.
bool MatchByString(std::string_view pattern, std::string_view name);

}  // namespace ferrox::component::wildcard
