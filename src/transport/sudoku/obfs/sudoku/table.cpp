/*
 * Builds the lookup structures that turn bytes into hint sets and back. NewTableWithCustom parses
 * the type, fingerprints the inputs and builds one table, or two when the directions differ. Each
 * build shuffles the grids with a generator seeded from the key's hash, gives the first 256
 * shuffled grids to the byte values and lists the clue sets that single out each of them. The grid
 * index and the cell subsets are computed once and shared by all builds.
 */
#include "transport/sudoku/obfs/sudoku/table.hpp"

#include <bit>
#include <optional>

#include <openssl/sha.h>

#include "base/text.hpp"
#include "transport/sudoku/obfs/sudoku/grid.hpp"
#include "transport/sudoku/obfs/sudoku/shuffle.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

// Separates the hint's input from every other use of the key.
constexpr std::string_view kHintLabel = "sudoku-table-hint";
static_assert(kHintLabel.size() == 17);

std::array<uint8_t, SHA256_DIGEST_LENGTH> Sha256(std::string_view data) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// The 1820 four-cell subsets in lexicographic order.
const std::vector<std::array<uint8_t, 4>>& CellSubsets() {
  static const auto subsets = [] {
    std::vector<std::array<uint8_t, 4>> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return subsets;
}

// ANDs the index sets of the four clues and counts the grids left, stopping at the second. Grids
// that no byte uses count too, so a set that also fits one of them is rejected.
bool UniqueFit(const Grid& grid, const std::array<uint8_t, 4>& cells) {
  const auto& idx = GridCluesIndex();
  int matches = 0;
  for (size_t w = 0; w < GridSet{}.size(); ++w) {
    uint64_t bits = ~uint64_t{0};
    for (uint8_t c : cells) bits &= idx[c][grid[c] - 1][w];
    matches += std::popcount(bits);
    if (matches > 1) return false;
  }
  return matches == 1;
}

std::optional<ASCIIMode::Token> ParseToken(std::string_view text) {
  const std::string t = ToLowerASCII(TrimSpace(text));
  if (t == "ascii" || t == "prefer_ascii") return ASCIIMode::Token::kASCII;
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return ASCIIMode::Token::kEntropy;
  return std::nullopt;
}

std::string_view TokenName(ASCIIMode::Token t) { return t == ASCIIMode::Token::kASCII ? "ascii" : "entropy"; }
std::string_view Preference(ASCIIMode::Token t) {
  return t == ASCIIMode::Token::kASCII ? "prefer_ascii" : "prefer_entropy";
}

// A custom pattern shapes only the entropy directions.
std::string_view PatternFor(ASCIIMode::Token t, std::string_view pattern) {
  return t == ASCIIMode::Token::kEntropy ? pattern : std::string_view{};
}

}  // namespace

const CluesIndex& GridCluesIndex() {
  static const auto index = [] {
    CluesIndex idx{};
    const auto& grids = GenerateAllGrids();
    // Grid digits start at 1 and the index at 0, hence the minus one. Grid 70 is bit 6 of word 1.
    for (size_t g = 0; g < grids.size(); ++g) {
      for (int c = 0; c < 16; ++c) idx[c][grids[g][c] - 1][g / 64] |= uint64_t{1} << (g % 64);
    }
    return idx;
  }();
  return index;
}

// The returned pointer shares ownership of the whole pair while pointing at one table. For a table
// that never joined a pair the lock is empty, and the result points at the table without keeping
// it alive.
TablePtr Table::OppositeDirection() const {
  return TablePtr(pair_.lock(), opposite_ != nullptr ? opposite_ : this);
}

std::string ASCIIMode::Canonical() const {
  if (uplink == downlink) return std::string(Preference(uplink));
  return fmt::format("up_{}_down_{}", TokenName(uplink), TokenName(downlink));
}
std::string_view ASCIIMode::UplinkPreference() const { return Preference(uplink); }
std::string_view ASCIIMode::DownlinkPreference() const { return Preference(downlink); }

Result<ASCIIMode> ParseASCIIMode(std::string_view type) {
  const std::string t = ToLowerASCII(TrimSpace(type));
  if (t == "ascii" || t == "prefer_ascii") return ASCIIMode{ASCIIMode::Token::kASCII, ASCIIMode::Token::kASCII};
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return ASCIIMode{};
  constexpr std::string_view kUp = "up_", kDown = "_down_";
  if (t.starts_with(kUp)) {
    const std::string_view rest = std::string_view(t).substr(kUp.size());
    const size_t at = rest.find(kDown);
    // For "up_ascii_down_entropy" the rest is "ascii_down_entropy" and the split is at 5. An empty
    // token counts as entropy, so "up__down_ascii" is accepted too.
    if (at != std::string_view::npos) {
      auto up = ParseToken(rest.substr(0, at));
      auto down = ParseToken(rest.substr(at + kDown.size()));
      if (up && down) return ASCIIMode{*up, *down};
    }
  }
  return Error::Format("invalid ascii mode: {}", type);
}

Result<std::string> NormalizeASCIIMode(std::string_view type) {
  auto mode = TRY(ParseASCIIMode(type));
  return mode.Canonical();
}

// Both ends must pass the same canonical type and patterns to get equal values. Patterns are
// trimmed and lowercased here, while the key is hashed exactly as given.
uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_type, std::string_view uplink_pattern,
                              std::string_view downlink_pattern) {
  std::string joined;
  for (std::string_view part : {kHintLabel, key, canonical_type}) {
    joined.append(part);
    // The zero byte marks where a part ends, so that "ab" with "c" and "a" with "bc" do not hash
    // alike.
    joined.push_back('\0');
  }
  joined.append(ToLowerASCII(TrimSpace(uplink_pattern)));
  joined.push_back('\0');
  joined.append(ToLowerASCII(TrimSpace(downlink_pattern)));
  const auto d = Sha256(joined);
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | uint32_t{d[3]};
}

// Fills the table in dependent steps: the shuffle fixes which grid each byte gets, the clue sets
// are renumbered to that order for decoding, and the hint sets are then listed for encoding.
Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view layout_name,
                                                       std::string_view pattern) {
  auto layout = TRY(ResolveLayout(layout_name, pattern));
  auto t = std::make_shared<Table>();
  t->layout_ = layout;
  t->is_ascii = layout->name == "ascii";
  t->padding_pool = layout->padding_pool;

  const auto digest = Sha256(key);
  uint64_t seed = 0;
  // The first eight digest bytes, highest first, form the seed; its top bit may make it negative
  // once cast, which ShuffleRand accepts.
  for (int i = 0; i < 8; ++i) seed = seed << 8 | digest[i];
  const std::vector<Grid>& all = GenerateAllGrids();
  std::array<uint16_t, kGridCount> order{};
  for (uint16_t i = 0; i < kGridCount; ++i) order[i] = i;
  ShuffleRand rng(static_cast<int64_t>(seed));
  // A Fisher-Yates shuffle from the top down. The direction and the bounds decide which grid each
  // byte gets, so changing either breaks agreement with a peer that holds the same key.
  for (uint32_t i = kGridCount - 1; i > 0; --i) std::swap(order[i], order[rng.Bounded(i + 1)]);
  for (int b = 0; b < 256; ++b) {
    uint8_t code = 0;
    const bool hint = layout->IsHint(static_cast<uint8_t>(b)) && layout->DecodePackedGroup(static_cast<uint8_t>(b), code);
    t->hint_code_[b] = hint ? code : Table::kNotHint;
  }
  // Grid order[v] is bit v of the clue sets; the unused grids take the bits after 255.
  const CluesIndex& index = GridCluesIndex();
  for (size_t bit = 0; bit < kGridCount; ++bit) {
    const uint16_t g = order[bit];
    for (int code = 0; code < 64; ++code) {
      // The low four bits of a code are the cell and the upper two the digit index: 0x25 is cell 5
      // with digit index 2.
      if ((index[code & 0x0F][code >> 4][g / 64] >> (g % 64)) & 1) {
        t->clue_bits_[code].words[bit / 64] |= uint64_t{1} << (bit % 64);
      }
    }
  }
  const std::vector<uint8_t>& pool = layout->padding_pool;
  for (size_t i = 0; i < t->padding_by_draw_.size(); ++i) {
    // Spreads the 4096 draws evenly over the pool: with 16 entries, each one gets 256 consecutive
    // draws.
    t->padding_by_draw_[i] = pool[(i * pool.size()) / t->padding_by_draw_.size()];
  }

  for (int v = 0; v < 256; ++v) {
    const Grid& grid = all[order[v]];
    // The sets of v end where those of v + 1 begin, so the values must be visited in ascending
    // order.
    t->set_begin_[v] = static_cast<uint32_t>(t->packed_sets_.size());
    for (const auto& cells : CellSubsets()) {
      if (!UniqueFit(grid, cells)) continue;
      HintSet set;
      for (int k = 0; k < 4; ++k) set[k] = layout->HintByte(grid[cells[k]] - 1, cells[k]);
      t->encode_table[v].push_back(set);
      t->packed_sets_.push_back(uint32_t{set[0]} | uint32_t{set[1]} << 8 | uint32_t{set[2]} << 16 |
                                uint32_t{set[3]} << 24);
    }
  }
  // Closes the range of value 255, which PackedSets reads through v + 1.
  t->set_begin_[256] = static_cast<uint32_t>(t->packed_sets_.size());
  return t;
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view type, std::string_view pattern) {
  auto mode = TRY(ParseASCIIMode(type));
  // Dropping the pattern of an ASCII direction before the fingerprint keeps a pattern that has no
  // effect from changing the hint.
  const std::string_view up_pattern = PatternFor(mode.uplink, pattern);
  const std::string_view down_pattern = PatternFor(mode.downlink, pattern);
  const uint32_t hint = TableHintFingerprint(key, mode.Canonical(), up_pattern, down_pattern);

  auto up = TRY(NewSingleDirectionTable(key, mode.UplinkPreference(), up_pattern));
  up->hint_ = hint;
  std::shared_ptr<Table> down;
  if (mode.uplink != mode.downlink) {
    auto d = TRY(NewSingleDirectionTable(key, mode.DownlinkPreference(), down_pattern));
    down = std::move(d);
    down->hint_ = hint;
    // Plain pointers are enough between the two, since the pair below owns both.
    up->opposite_ = down.get();
    down->opposite_ = up.get();
  }
  // Both directions live as long as either is held; each reaches the pair through a weak link.
  auto pair = std::make_shared<std::pair<std::shared_ptr<Table>, std::shared_ptr<Table>>>(up, down);
  // A strong pointer here would make the pair and its tables own each other, and they would never
  // be freed.
  up->pair_ = pair;
  if (down) down->pair_ = pair;
  return TablePtr(pair, up.get());
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
