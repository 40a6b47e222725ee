/*
 * Builds the tables that tell hint bytes from padding and turn 6-bit groups into bytes and back.
 * Each builder fills encode_group, decode_group and hint_table, then calls FillFromGroups, which
 * derives the remaining tables and so has to come after them. The two fixed layouts are built once
 * and shared, a custom one is built anew on each call, and ResolveLayout chooses between them by
 * name.
 */
#include "transport/sudoku/obfs/sudoku/layout.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

// A character the way an error shows it: in single quotes, escaped when not printable.
std::string QuoteChar(char c) {
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", static_cast<uint8_t>(c));
}

// Fills the group tables from encode_group: a hint byte and a group byte are the same byte.
void FillFromGroups(ByteLayout& l) {
  // The upper two bits of the group are the digit index and the lower four the cell: group 0x25
  // goes to digit index 2, cell 5.
  for (int g = 0; g < 64; ++g) l.encode_hint[g >> 4][g & 0x0F] = l.encode_group[g];
  for (int b = 0; b < 256; ++b) l.group_valid[b] = l.hint_table[b];
}

}  // namespace

ByteLayoutPtr NewASCIILayout() {
  static const ByteLayoutPtr layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "ascii";
    l->hint_mask = 0x40;
    l->hint_value = 0x40;
    l->pad_marker = 0x3F;
    // 0x7F (DEL) would be the only control byte of the layout: it travels as a line feed instead.
    for (int g = 0; g < 64; ++g) l->encode_group[g] = g == 63 ? 0x0A : static_cast<uint8_t>(0x40 | g);
    for (int b = 0; b < 256; ++b) {
      l->hint_table[b] = (b & 0x40) != 0;
      l->decode_group[b] = static_cast<uint8_t>(b & 0x3F);
    }
    // 0x0A lacks bit 0x40, so the loop above left it as a non-hint with group 10. Without these
    // two entries group 63 would be lost on reading.
    l->hint_table[0x0A] = true;
    l->decode_group[0x0A] = 63;
    for (int b = 0x20; b <= 0x3F; ++b) l->padding_pool.push_back(static_cast<uint8_t>(b));
    FillFromGroups(*l);
    return l;
  }();
  return layout;
}

ByteLayoutPtr NewEntropyLayout() {
  static const ByteLayoutPtr layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "entropy";
    l->hint_mask = 0x90;
    l->hint_value = 0x00;
    l->pad_marker = 0x80;
    // Bits 4 and 5 of the group move up by one, which leaves bits 4 and 7 of the byte clear as the
    // hint test needs. Group 0x25 becomes 0x45, and decoding takes 0x45 back to 0x25.
    for (int g = 0; g < 64; ++g) l->encode_group[g] = static_cast<uint8_t>((g & 0x0F) | ((g & 0x30) << 1));
    for (int b = 0; b < 256; ++b) {
      l->hint_table[b] = (b & 0x90) == 0;
      l->decode_group[b] = static_cast<uint8_t>((((b >> 5) << 4) & 0x30) | (b & 0x0F));
    }
    // Each padding byte has exactly one of the 0x90 bits set, so it can never pass as a hint.
    for (int i = 0; i < 8; ++i) {
      l->padding_pool.push_back(static_cast<uint8_t>(0x80 + i));
      l->padding_pool.push_back(static_cast<uint8_t>(0x10 + i));
    }
    FillFromGroups(*l);
    return l;
  }();
  return layout;
}

Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : TrimSpace(pattern)) {
    if (c != ' ') norm.push_back(ToLowerASCII(c));
  }
  if (norm.size() != 8) return Error::Format("custom table must have 8 symbols, got {}", norm.size());
  std::vector<int> x, p, v;
  for (size_t i = 0; i < 8; ++i) {
    const int bit = 7 - static_cast<int>(i);
    switch (norm[i]) {
      case 'x': x.push_back(bit); break;
      case 'p': p.push_back(bit); break;
      case 'v': v.push_back(bit); break;
      default: return Error::Format("invalid char {} in custom table", QuoteChar(norm[i]));
    }
  }
  // The code below indexes two x, two p and four v positions without further checks, so these
  // counts must hold first.
  if (x.size() != 2 || p.size() != 2 || v.size() != 4) {
    return Error::New("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  // The byte of digit index d (or g >> 4) and cell c (or g & 0x0F) with the x bits as given.
  auto compose = [&](int d, int c, uint8_t xbits) {
    uint8_t b = xbits;
    if (d & 2) b |= static_cast<uint8_t>(1 << p[0]);
    if (d & 1) b |= static_cast<uint8_t>(1 << p[1]);
    for (int i = 0; i < 4; ++i) {
      if (c & (8 >> i)) b |= static_cast<uint8_t>(1 << v[i]);
    }
    return b;
  };
  auto l = std::make_shared<ByteLayout>();
  l->name = "custom(" + norm + ")";
  const uint8_t xmask = static_cast<uint8_t>((1 << x[0]) | (1 << x[1]));
  l->hint_mask = l->hint_value = xmask;
  // With pattern "xpxvpvvv", group 0x25 sets both x bits (0xA0), the first p (0x40) and the second
  // and fourth v (0x05), giving 0xE5.
  for (int g = 0; g < 64; ++g) l->encode_group[g] = compose(g >> 4, g & 0x0F, xmask);
  for (int b = 0; b < 256; ++b) {
    l->hint_table[b] = (b & xmask) == xmask;
    uint8_t g = 0;
    if (b & (1 << p[0])) g |= 0x20;
    if (b & (1 << p[1])) g |= 0x10;
    for (int i = 0; i < 4; ++i) {
      if (b & (1 << v[i])) g |= static_cast<uint8_t>(8 >> i);
    }
    l->decode_group[b] = g;
  }
  for (int xi = 0; xi < 2; ++xi) {
    const uint8_t other = static_cast<uint8_t>(1 << x[1 - xi]);
    for (int d = 0; d < 4; ++d) {
      for (int c = 0; c < 16; ++c) {
        const uint8_t b = compose(d, c, other);
        // Only one x bit is set here, so the byte is no hint. Reaching five set bits then takes at
        // least four of the six p and v bits.
        if (std::popcount(b) >= 5 &&
            std::find(l->padding_pool.begin(), l->padding_pool.end(), b) == l->padding_pool.end()) {
          l->padding_pool.push_back(b);
        }
      }
    }
  }
  std::sort(l->padding_pool.begin(), l->padding_pool.end());
  if (l->padding_pool.empty()) return Error::New("custom table produced empty padding pool");
  // After the sort this is the smallest padding byte, so the marker depends on the pattern alone:
  // "xpxvpvvv" gives 0x2F.
  l->pad_marker = l->padding_pool.front();
  FillFromGroups(*l);
  return ByteLayoutPtr(std::move(l));
}

Result<ByteLayoutPtr> ResolveLayout(std::string_view name, std::string_view pattern) {
  const std::string lowered = ToLowerASCII(name);
  if (lowered == "ascii" || lowered == "prefer_ascii") return NewASCIILayout();
  if (lowered == "entropy" || lowered == "prefer_entropy" || lowered.empty()) {
    // A pattern counts only under the entropy names or an empty one; the ascii names return above
    // without looking at it.
    if (!TrimSpace(pattern).empty()) return NewCustomLayout(pattern);
    return NewEntropyLayout();
  }
  return Error::Format("invalid ascii mode: {}", name);
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
