#include "component/trie/domain_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "component/trie/unicode.hpp"

namespace ferrox::component::trie {
namespace {

constexpr uint8_t kWildcardByte = '*';
constexpr uint8_t kComplexWildcardByte = '+';
constexpr uint8_t kDomainStepByte = '.';

void SetBit(std::vector<uint64_t>& words, uint64_t i, bool on) {
  while (words.size() <= i / 64) words.push_back(0);
  if (on) words[i / 64] |= uint64_t{1} << (i % 64);
}

// Bit i of `words`; past the end reads as absent.
enum class Bit { kZero, kOne, kPast };
Bit GetBit(const std::vector<uint64_t>& words, uint64_t i) {
  if (i / 64 >= words.size()) return Bit::kPast;
  return (words[i / 64] >> (i % 64)) & 1 ? Bit::kOne : Bit::kZero;
}

// Position of the k-th (from 0) set bit of `word`, which has more than k set bits.
unsigned SelectInWord(uint64_t word, unsigned k) {
  for (unsigned byte = 0; byte < 8; ++byte) {
    unsigned c = static_cast<unsigned>(std::popcount((word >> (8 * byte)) & 0xff));
    if (k < c) {
      uint64_t b = (word >> (8 * byte)) & 0xff;
      for (unsigned bit = 0;; ++bit) {
        if ((b >> bit) & 1) {
          if (k == 0) return 8 * byte + bit;
          --k;
        }
      }
    }
    k -= c;
  }
  return 64;  // unreachable for a word with enough bits
}

struct QueueElt {
  size_t start, end, column;
};

// A cursor of Has: the bitmap position of a "*" label and the key position where it was met.
struct WildcardCursor {
  uint64_t pos;
  size_t index;
};

}  // namespace

std::string DomainSet::ReverseKey(std::string_view text) { return detail::ReverseLower(text); }

std::unique_ptr<DomainSet> DomainSet::FromPatterns(std::vector<std::string> patterns) {
  if (patterns.empty()) return nullptr;
  std::vector<std::string> keys = std::move(patterns);
  for (std::string& k : keys) k = ReverseKey(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The walk below reads every key once per level: side by side in one block, the reads stay in
  // cache instead of chasing one allocation per key.
  std::string flat;
  std::vector<size_t> starts;
  starts.reserve(keys.size() + 1);
  size_t total = 0;
  for (const std::string& k : keys) total += k.size();
  flat.reserve(total);
  for (const std::string& k : keys) {
    starts.push_back(flat.size());
    flat += k;
  }
  starts.push_back(flat.size());
  keys = {};
  auto key_size = [&](size_t j) { return starts[j + 1] - starts[j]; };
  auto key_at = [&](size_t j, size_t column) { return flat[starts[j] + column]; };

  auto set = std::make_unique<DomainSet>();
  uint64_t bit = 0;
  // Breadth first, one level at a time: only the frontier is held (a queue of every node would
  // hold one entry per byte of the distinct suffixes).
  std::vector<QueueElt> level{{0, starts.size() - 1, 0}}, next;
  uint64_t node = 0;
  while (!level.empty()) {
    for (QueueElt elt : level) {
      if (elt.start < elt.end && key_size(elt.start) == elt.column) {
        SetBit(set->leaves_, node, true);
        ++elt.start;
      }
      ++node;
      for (size_t j = elt.start; j < elt.end;) {
        const size_t from = j;
        const char c = key_at(j, elt.column);
        while (j < elt.end && key_at(j, elt.column) == c) ++j;
        next.push_back({from, j, elt.column + 1});
        set->labels_.push_back(static_cast<uint8_t>(c));
        SetBit(set->label_bitmap_, bit++, false);
      }
      SetBit(set->label_bitmap_, bit++, true);
    }
    level.swap(next);
    next.clear();
  }
  set->Init();
  return set;
}

void DomainSet::Init() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  uint64_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    ranks_[w] = static_cast<uint32_t>(ones);
    const uint64_t word = label_bitmap_[w];
    const uint64_t c = static_cast<uint64_t>(std::popcount(word));
    // Every 64th 1 bit that falls into this word gets a select sample.
    while (selects_.size() * 64 < ones + c) selects_.push_back(static_cast<uint32_t>(w));
    ones += c;
  }
  ranks_.back() = static_cast<uint32_t>(ones);
}

uint64_t DomainSet::Ones(uint64_t p) const {
  const uint64_t w = p / 64;
  if (w >= label_bitmap_.size()) return ranks_.back();
  const uint64_t bits = p % 64;
  const uint64_t below = bits == 0 ? 0 : label_bitmap_[w] & (~uint64_t{0} >> (64 - bits));
  return ranks_[w] + static_cast<uint64_t>(std::popcount(below));
}

bool DomainSet::Select(uint64_t k, uint64_t* pos) const {
  if (k >= ranks_.back()) return false;
  uint64_t w = selects_[k / 64];
  while (ranks_[w + 1] <= k) ++w;
  *pos = w * 64 + SelectInWord(label_bitmap_[w], static_cast<unsigned>(k - ranks_[w]));
  return true;
}

bool DomainSet::RunStart(uint64_t n, uint64_t* pos) const {
  if (n == 0) {
    *pos = 0;
    return true;
  }
  if (!Select(n - 1, pos)) return false;
  ++*pos;
  return true;
}

bool DomainSet::IsLeaf(uint64_t n) const { return GetBit(leaves_, n) == Bit::kOne; }

bool DomainSet::Has(std::string_view name) const {
  if (label_bitmap_.empty()) return false;
  const std::string key = ReverseKey(name);
  std::vector<WildcardCursor> cursors;
  size_t i = 0;
  uint64_t n = 0;
  uint64_t p = 0;

  // A dead end, or a name that ran out on an inner node: the most recently passed "*" takes the
  // rest of its label and the walk goes on under it. False when no "*" is left to try.
  auto resume = [&]() {
    while (!cursors.empty()) {
      const WildcardCursor cur = cursors.back();
      cursors.pop_back();
      const uint64_t w = (cur.pos + 1) - Ones(cur.pos + 1);
      const size_t j = key.find(static_cast<char>(kDomainStepByte), cur.index);
      if (j == std::string::npos) {
        // The "*" takes the whole rest of the name.
        n = w;
        i = key.size();
        return true;
      }
      uint64_t q;
      if (!RunStart(w, &q)) continue;
      for (;; ++q) {
        const Bit b = GetBit(label_bitmap_, q);
        if (b != Bit::kZero || q - w >= labels_.size()) break;
        if (labels_[q - w] == kDomainStepByte) {
          n = w;
          p = q;
          i = j;
          return true;
        }
      }
    }
    return false;
  };

  for (;;) {
    if (i == key.size()) {
      if (IsLeaf(n)) return true;
      if (!resume()) return false;
      continue;
    }
    const uint8_t c = static_cast<uint8_t>(key[i]);
    bool descended = false;
    for (;; ++p) {
      const Bit b = GetBit(label_bitmap_, p);
      if (b == Bit::kPast) return false;
      if (b == Bit::kOne) break;  // no more labels in this node
      if (p - n >= labels_.size()) return false;
      const uint8_t label = labels_[p - n];
      if (label == kComplexWildcardByte) return true;
      if (label == kWildcardByte) {
        cursors.push_back({p, i});
        continue;
      }
      if (label == c) {
        n = (p + 1) - Ones(p + 1);
        if (!RunStart(n, &p)) return false;
        ++i;
        descended = true;
        break;
      }
    }
    if (!descended && !resume()) return false;
  }
}

namespace {

// The largest counts accepted: the rank index holds 32-bit counts, and no rule set comes near.
constexpr int64_t kMaxWords = (int64_t{1} << 26) - 1;
constexpr int64_t kMaxLabels = int64_t{1} << 32;
// Storage for counted data grows by at most this much before the bytes are there.
constexpr size_t kChunkBytes = 64 * 1024;

Result<int64_t> ReadCount(const ByteReader& reader, int64_t max) {
  std::byte b[8];
  if (Error err = ReadFull(reader, b)) return err;
  uint64_t v = 0;
  for (std::byte x : b) v = (v << 8) | static_cast<uint8_t>(x);
  const auto count = static_cast<int64_t>(v);
  if (count <= 0 || count > max) return ErrLengthInvalid();
  return count;
}

// Reads `count` big-endian words, growing the storage as the data arrives.
Error ReadWords(const ByteReader& reader, int64_t count, std::vector<uint64_t>& out) {
  out.clear();
  std::vector<std::byte> chunk;
  auto left = static_cast<uint64_t>(count);
  while (left > 0) {
    const uint64_t n = std::min<uint64_t>(left, kChunkBytes / 8);
    chunk.resize(n * 8);
    if (Error err = ReadFull(reader, chunk)) return err;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = (v << 8) | static_cast<uint8_t>(chunk[k * 8 + j]);
      out.push_back(v);
    }
    left -= n;
  }
  return {};
}

Error ReadBytes(const ByteReader& reader, int64_t count, std::vector<uint8_t>& out) {
  out.clear();
  auto left = static_cast<uint64_t>(count);
  while (left > 0) {
    const uint64_t n = std::min<uint64_t>(left, kChunkBytes);
    const size_t at = out.size();
    out.resize(at + n);
    if (Error err = ReadFull(reader, std::as_writable_bytes(std::span(out).subspan(at)))) return err;
    left -= n;
  }
  return {};
}

}  // namespace

const Error& ErrVersionInvalid() {
  static const Error kErr = Error::Sentinel("version is invalid");
  return kErr;
}
const Error& ErrLengthInvalid() {
  static const Error kErr = Error::Sentinel("length is invalid");
  return kErr;
}

Error ReadFull(const ByteReader& reader, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = reader(buf.subspan(got));
    got += std::min(r.n, buf.size() - got);
    if (got == buf.size()) return {};
    if (r.err) {
      if (r.err.IsEOF() && got > 0) return Error::UnexpectedEOF();
      return r.err;
    }
    if (r.n == 0) return Error::New("read returned no data");
  }
  return {};
}

ByteReader SpanReader(std::span<const std::byte> data) {
  return [data](std::span<std::byte> buf) mutable -> IoResult {
    if (data.empty()) return {0, Error::EOF_()};
    const size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    data = data.subspan(n);
    return {n, {}};
  };
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(const ByteReader& reader) {
  std::byte version[1];
  if (Error err = ReadFull(reader, version)) return err;
  if (static_cast<uint8_t>(version[0]) != 1) return ErrVersionInvalid();

  auto set = std::make_unique<DomainSet>();
  auto leaves = ReadCount(reader, kMaxWords);
  if (!leaves) return leaves.error();
  if (Error err = ReadWords(reader, *leaves, set->leaves_)) return err;

  auto bitmap = ReadCount(reader, kMaxWords);
  if (!bitmap) return bitmap.error();
  if (Error err = ReadWords(reader, *bitmap, set->label_bitmap_)) return err;

  auto labels = ReadCount(reader, kMaxLabels);
  if (!labels) return labels.error();
  if (Error err = ReadBytes(reader, *labels, set->labels_)) return err;

  set->Init();
  return set;
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const std::byte> data) {
  return ReadDomainSetBin(SpanReader(data));
}

}  // namespace ferrox::component::trie
