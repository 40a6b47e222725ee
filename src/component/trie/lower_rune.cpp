#include "component/trie/lower_rune.hpp"

#include <locale.h>
#include <wctype.h>

namespace ferrox::component::trie::detail {

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // glibc's C.UTF-8 locale carries the Unicode simple case mappings.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!kUtf8) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), kUtf8));
}

}  // namespace ferrox::component::trie::detail
