// Byte tables: every byte value is given one grid by a shuffle that depends only on the key text,
// and travels as a "hint set", four clues of that grid that fit no other grid. A table built from a
// key encodes the client-to-server direction; its opposite encodes the other one (the table
// itself when both directions use the same layout). Tables are built once per proxy or listener
// and then only read, by any number of connections at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
  // Found by intersecting the clues' grid sets rather than looking the set up: the index is a few
  // KiB that stay in cache, where a map of every set costs a cache miss per decoded byte.
  int Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    const ByteLayout& l = *layout_;
    uint8_t g[4];
    if (!l.DecodePackedGroup(a, g[0]) || !l.DecodePackedGroup(b, g[1]) || !l.DecodePackedGroup(c, g[2]) ||
        !l.DecodePackedGroup(d, g[3])) {
      return -1;
    }
    unsigned cells = 0;
    for (uint8_t x : g) cells |= 1u << (x & 0x0F);
    if (__builtin_popcount(cells) != 4) return -1;  // a cell twice fits no grid's set
    const auto& s0 = (*clues_)[g[0] & 0x0F][g[0] >> 4];
    const auto& s1 = (*clues_)[g[1] & 0x0F][g[1] >> 4];
    const auto& s2 = (*clues_)[g[2] & 0x0F][g[2] >> 4];
    const auto& s3 = (*clues_)[g[3] & 0x0F][g[3] >> 4];
    // Every word at once, without a branch per word: the set fits one grid when exactly one bit
    // is left in all of them.
    int found = -1, fits = 0;
    for (size_t w = 0; w < GridSet{}.size(); ++w) {
      const uint64_t bits = s0[w] & s1[w] & s2[w] & s3[w];
      fits += (bits != 0) + ((bits & (bits - 1)) != 0);
      if (bits != 0) found = static_cast<int>(w * 64) + __builtin_ctzll(bits);
    }
    return fits == 1 ? grid_value_[found] : -1;
  }
  std::vector<uint8_t> padding_pool;  // the layout's, in its order
  bool is_ascii = false;

  const ByteLayout& Layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this very table for the symmetric types). Stays valid as
  // long as any table of the pair is held.
  TablePtr OppositeDirection() const;

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
  friend Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view, std::string_view,
                                                                std::string_view);
  ByteLayoutPtr layout_;
  const CluesIndex* clues_ = nullptr;
  std::array<int16_t, kGridCount> grid_value_{};  // by grid index in lexicographic order; -1: unused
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
