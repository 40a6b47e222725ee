#include "component/trie/lower_rune.hpp"

namespace ferrox::component::trie::detail {

// The invariant locale's mapping is Unicode's simple one; a code point above the first plane
// goes through as its UTF-16 pair and comes back as one.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return r;
  wchar_t in[2];
  int units = 1;
  if (r < 0x10000) {
    in[0] = static_cast<wchar_t>(r);
  } else {
    in[0] = static_cast<wchar_t>(0xd800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xdc00 + ((r - 0x10000) & 0x3ff));
    units = 2;
  }
  wchar_t out[2];
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, units, out, 2, nullptr, nullptr, 0) != units) return r;
  if (units == 1) return out[0];
  return 0x10000 + ((char32_t(out[0]) - 0xd800) << 10) + (char32_t(out[1]) - 0xdc00);
}

}  // namespace ferrox::component::trie::detail
