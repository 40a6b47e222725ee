// Byte tables: every byte value is given one grid by a shuffle that depends only on the key text,
// and travels as a "hint set", four clues of that grid that fit no other grid. A table built from a
// key encodes the client-to-server direction; its opposite encodes the other one (the table
// itself when both directions use the same layout). Tables are built once per proxy or listener
// and then only read, by any number of connections at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/sudoku/obfs/sudoku/grid.hpp"
#include "transport/sudoku/obfs/sudoku/layout.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

using HintSet = std::array<uint8_t, 4>;

// For each cell and digit index, the grids (as bits of five words) with that digit there: a set of
// clues on four distinct cells fits exactly one grid when the AND of their four sets has one bit.
using GridSet = std::array<uint64_t, (kGridCount + 63) / 64>;
using CluesIndex = std::array<std::array<GridSet, 4>, 16>;
const CluesIndex& GridCluesIndex();

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  // For byte value v, every hint set that encodes it, in the order found; never empty.
  std::array<std::vector<HintSet>, 256> encode_table;
  // The byte value of four hint bytes in any order, or -1 when they are no hint set of this table.
  int Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    const uint8_t codes[4] = {hint_code_[a], hint_code_[b], hint_code_[c], hint_code_[d]};
    for (uint8_t x : codes) {
      if (x == kNotHint) return -1;
    }
    const int v = DecodeClues(codes);
    return v > 0xFF ? -1 : v;
  }
  std::vector<uint8_t> padding_pool;  // the layout's, in its order
  bool is_ascii = false;

  // The forms the connections encode and decode with in bulk.
  static constexpr uint8_t kNotHint = 0xFF;
  // The clue (digit index << 4 | cell) a byte carries, or kNotHint for padding.
  uint8_t HintCode(uint8_t b) const { return hint_code_[b]; }
  const std::array<uint8_t, 256>& HintCodes() const { return hint_code_; }
  // The grid set of a clue code as DecodeClues numbers it: 64 aligned bytes, the words after the
  // fifth zero.
  const uint64_t* ClueWords(uint8_t code) const { return clue_bits_[code].words.data(); }
  // The hint sets of byte value v, each packed little-endian (first hint byte lowest).
  std::span<const uint32_t> PackedSets(uint8_t v) const {
    return std::span(packed_sets_).subspan(set_begin_[v], set_begin_[v + 1] - set_begin_[v]);
  }
  // The padding byte for a uniform 12-bit draw.
  uint8_t PaddingByte12(uint32_t draw) const { return padding_by_draw_[draw & 0xFFF]; }
  // The byte of four clue codes in any order; above 0xFF when they are no hint set. The grids
  // are numbered so that bit v of the clues' sets is the grid of byte v: four clues fit one
  // grid of the table exactly when one bit, below 256, is left in the AND of their sets.
  int DecodeClues(const uint8_t codes[4]) const {
    const uint64_t* s0 = clue_bits_[codes[0]].words.data();
    const uint64_t* s1 = clue_bits_[codes[1]].words.data();
    const uint64_t* s2 = clue_bits_[codes[2]].words.data();
    const uint64_t* s3 = clue_bits_[codes[3]].words.data();
    uint64_t w[kClueWords];
    for (size_t k = 0; k < kClueWords; ++k) w[k] = s0[k] & s1[k] & s2[k] & s3[k];
    // Without a branch per word: a second bit in a word, any bit in the words of the unused
    // grids, or a count of non-empty words other than one makes the set no hint set.
    const uint64_t extra = (w[0] & (w[0] - 1)) | (w[1] & (w[1] - 1)) | (w[2] & (w[2] - 1)) | (w[3] & (w[3] - 1)) | w[4];
    const int words = (w[0] != 0) + (w[1] != 0) + (w[2] != 0) + (w[3] != 0);
    const uint64_t any = w[0] | w[1] | w[2] | w[3];
    const int v = __builtin_ctzll(any | uint64_t{1} << 63) + 64 * ((w[1] | w[3]) != 0) + 128 * ((w[2] | w[3]) != 0);
    return (extra != 0 || words != 1) ? 0x100 : v;
  }

  const ByteLayout& Layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this very table for the symmetric types). Stays valid as
  // long as any table of the pair is held.
  TablePtr OppositeDirection() const;

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
  friend Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view, std::string_view,
                                                                std::string_view);
  static constexpr size_t kClueWords = (kGridCount + 63) / 64;
  struct alignas(64) ClueBits {
    std::array<uint64_t, 8> words{};  // kClueWords used, the rest zero
  };

  ByteLayoutPtr layout_;
  std::array<uint8_t, 256> hint_code_{};
  std::array<ClueBits, 64> clue_bits_{};  // by clue code
  std::vector<uint32_t> packed_sets_;
  std::array<uint32_t, 257> set_begin_{};
  std::array<uint8_t, 4096> padding_by_draw_{};
  uint32_t hint_ = 0;
  const Table* opposite_ = nullptr;  // nullptr: the table itself
  std::weak_ptr<const void> pair_;   // what keeps both directions alive
};

// The uplink table of `key` for the table type `type` ("prefer_ascii", "up_ascii_down_entropy" …),
// with `pattern` as the custom layout of the entropy directions.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view type, std::string_view pattern);
// One direction, without hint or opposite.
Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view layout_name,
                                                       std::string_view pattern);

// A parsed table type: the layout of each direction.
struct ASCIIMode {
  enum class Token : uint8_t { kASCII, kEntropy };
  Token uplink = Token::kEntropy;
  Token downlink = Token::kEntropy;

  // "prefer_ascii", "prefer_entropy" or "up_<uplink>_down_<downlink>".
  std::string Canonical() const;
  // The single-direction layout names of each token.
  std::string_view UplinkPreference() const;
  std::string_view DownlinkPreference() const;
};

Result<ASCIIMode> ParseASCIIMode(std::string_view type);
Result<std::string> NormalizeASCIIMode(std::string_view type);

// The 32-bit hint both ends compare to find a client's table.
uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_type,
                              std::string_view uplink_pattern, std::string_view downlink_pattern);

}  // namespace ferrox::transport::sudoku::obfs::sudoku
