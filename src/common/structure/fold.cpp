/*
 * Compares two UTF-8 texts rune by rune under case folding, with no allocation of its own.
 */
#include "common/structure/fold.hpp"

#include "base/text.hpp"

namespace ferrox::common::structure {

namespace {
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return SimpleFold(r);
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    // Size 0 means nothing was decoded: one byte is skipped and compared as U+FFFD, so each round
    // moves forward.
    size_t na = ra.size ? ra.size : 1, nb = rb.size ? rb.size : 1;
    char32_t ca = ra.size ? ra.rune : 0xFFFD, cb = rb.size ? rb.rune : 0xFFFD;
    if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace ferrox::common::structure
