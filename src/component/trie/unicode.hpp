// The bits of Unicode that domain patterns need: simple lower-casing and the White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace ferrox::component::trie::detail {

// Lower-cases every code point (simple case mapping); invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view text);
// The code points of `text` in reverse order, lower-cased.
std::string ReverseLower(std::string_view text);
// True when the first or the last code point of a non-empty `text` is white space.
bool EndsWithSpace(std::string_view text);
// `text` without the white space (Unicode White_Space) at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace ferrox::component::trie::detail
