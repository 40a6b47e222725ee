#include "common/structure/fold.hpp"

#include "base/text.hpp"

namespace ferrox::common::structure {

namespace {
// The simple lower-case mapping for Latin, Latin-1, Greek and Cyrillic letters: enough for keys.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;  // final sigma folds with sigma
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, except the range 0x139-0x148 and 0x179-0x17E.
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_upper ? (r % 2 == 1) : (r % 2 == 0)) return r + 1;
  }
  return r;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    size_t na = ra.size ? ra.size : 1, nb = rb.size ? rb.size : 1;
    char32_t ca = ra.size ? ra.rune : 0xFFFD, cb = rb.size ? rb.rune : 0xFFFD;
    if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace ferrox::common::structure
