// The simple lower-case mapping of one code point, from the system's Unicode tables (the forms
// live in lower_rune.cpp and lower_rune_windows.cpp).
#pragma once

namespace ferrox::component::trie::detail {

char32_t LowerRune(char32_t r);

}  // namespace ferrox::component::trie::detail
