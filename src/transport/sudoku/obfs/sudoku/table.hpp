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
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "transport/sudoku/obfs/sudoku/layout.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

using HintSet = std::array<uint8_t, 4>;

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  // For byte value v, every hint set that encodes it, in the order found; never empty.
  std::array<std::vector<HintSet>, 256> encode_table;
  // PackHintsToKey of a hint set to its byte value.
  std::unordered_map<uint32_t, uint8_t> decode_map;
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

// The decode key of four hint bytes: sorted ascending, read big-endian, so that the order the bytes
// travel in never matters.
inline uint32_t PackHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  auto order = [](uint8_t& x, uint8_t& y) {
    if (y < x) std::swap(x, y);
  };
  order(a, b);
  order(c, d);
  order(a, c);
  order(b, d);
  order(b, c);
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
