// Byte layouts: how a clue (a digit at a cell), or a 6-bit group of the packed downlink, is written
// as one byte, and which bytes are padding. A clue of digit index d (digit - 1) at cell c and the
// group (d << 4) | c are always the same byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

struct ByteLayout {
  std::string name;  // "ascii", "entropy" or "custom(<normalised pattern>)"
  uint8_t hint_mask = 0;
  uint8_t hint_value = 0;
  uint8_t pad_marker = 0;  // the packed downlink's end-of-group marker; one of padding_pool
  std::vector<uint8_t> padding_pool;
  std::array<bool, 256> hint_table{};              // true for every data byte
  std::array<std::array<uint8_t, 16>, 4> encode_hint{};  // [digit index][cell]
  std::array<uint8_t, 64> encode_group{};
  std::array<uint8_t, 256> decode_group{};
  std::array<bool, 256> group_valid{};

  bool IsHint(uint8_t b) const { return hint_table[b]; }
  uint8_t HintByte(int digit_index, int cell) const { return encode_hint[digit_index][cell]; }
  uint8_t GroupByte(int group) const { return encode_group[group]; }
  // The group a data byte carries; false for a byte that carries none.
  bool DecodePackedGroup(uint8_t b, uint8_t& group) const {
    group = decode_group[b];
    return group_valid[b];
  }
};
using ByteLayoutPtr = std::shared_ptr<const ByteLayout>;

ByteLayoutPtr NewASCIILayout();
ByteLayoutPtr NewEntropyLayout();
// A layout from an 8-symbol pattern of two "x", two "p" and four "v" (bit 7 first).
Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern);
// The layout of a single-direction name ("ascii", "prefer_ascii", "entropy", "prefer_entropy" or
// empty); a non-blank pattern turns the entropy layout into a custom one.
Result<ByteLayoutPtr> ResolveLayout(std::string_view name, std::string_view pattern);

}  // namespace ferrox::transport::sudoku::obfs::sudoku
