/*
 * Lower-cases, reverses and trims UTF-8 text by whole code points. ToLower and ReverseLower copy
 * pure ASCII input byte by byte; other input is decoded through Next, mapped with LowerRune and
 * encoded again by AppendRune. TrimSpace returns a view into its argument, so the caller must keep
 * the underlying characters alive.
 */
#include "component/trie/unicode.hpp"

#include <vector>

#include "base/text.hpp"
#include "component/trie/lower_rune.hpp"

namespace ferrox::component::trie::detail {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Example: U+00E9 takes the two-byte branch, where 0xc0 | 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Decodes the code point at the start of `s`; an invalid byte reads as U+FFFD of length 1.
DecodedRune Next(std::string_view s) {
  DecodedRune d = DecodeRune(s);
  // Raising size 0 to 1 lets the callers' remove_prefix loops move past a bad byte instead of
  // spinning on it.
  if (d.size == 0) return {0xfffd, 1};
  return d;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  while (!text.empty()) {
    DecodedRune d = Next(text);
    AppendRune(out, LowerRune(d.rune));
    text.remove_prefix(d.size);
  }
  return out;
}

std::string ReverseLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (size_t i = text.size(); i-- > 0;) {
      char c = text[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return out;
  }
  // Reversing bytes would tear multi-byte sequences apart, so whole code points are collected
  // first: 61 c3 a9 becomes c3 a9 61.
  std::vector<char32_t> runes;
  while (!text.empty()) {
    DecodedRune d = Next(text);
    runes.push_back(LowerRune(d.rune));
    text.remove_prefix(d.size);
  }
  for (size_t i = runes.size(); i-- > 0;) AppendRune(out, runes[i]);
  return out;
}

bool EndsWithSpace(std::string_view text) {
  if (text.empty()) return false;
  if (IsSpace(Next(text).rune)) return true;
  // The last code point: step back over continuation bytes (at most three).
  size_t start = text.size() - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80; ++k) --start;
  DecodedRune last = Next(text.substr(start));
  // For 61 20 80 the step back lands on the 20 at index 1; its size 1 ends at 2, not 3, so the
  // result is false.
  if (start + last.size != text.size()) return false;  // a broken tail is no space
  return IsSpace(last.rune);
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = Next(text);
    if (!IsSpace(first.rune)) break;
    text.remove_prefix(first.size);
  }
  // Leading space is gone by now, so a true result concerns the last code point, which the step
  // back below removes whole.
  while (EndsWithSpace(text)) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace ferrox::component::trie::detail
