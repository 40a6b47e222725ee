#include "transport/sudoku/obfs/sudoku/conn.hpp"

#include <algorithm>

#include "transport/sudoku/obfs/sudoku/wide.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

constexpr size_t kRawSize = 32768;

// For each of the 24 orders of four positions, in lexicographic order, the bit shifts that take
// the hint bytes of a packed set in that order (one per byte, first position lowest).
constexpr std::array<uint32_t, 24> kOrderShifts = [] {
  std::array<uint32_t, 24> out{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  for (auto& o : out) {
    for (int k = 0; k < 4; ++k) o |= uint32_t{p[k]} * 8 << (8 * k);
    std::next_permutation(p.begin(), p.end());
  }
  return out;
}();

// The output of one input byte has nine places: two padding chances before the first hint byte,
// one before each other hint byte. A place's offset is the number of taken places before it,
// found for all of them at once from byte lanes of 0/1 by a multiply (prefix sums); every place
// is stored at its offset, and a padding place not taken is overwritten by the place after it.
// So the loop has no branch on the random draws.
inline uint8_t* EncodeByte(const Table& table, uint8_t b, SudokuRand& rng, uint64_t pad_limit, uint8_t* out) {
  const std::span<const uint32_t> sets = table.PackedSets(b);
  const uint64_t pick = rng.Uint64();
  const uint32_t set = sets[((pick & 0xFFFFFFFF) * sets.size()) >> 32];
  const uint32_t shifts = kOrderShifts[((pick >> 32) * 24) >> 32];
  const auto hint = [&](int k) { return static_cast<uint8_t>(set >> ((shifts >> (8 * k)) & 31)); };
  // Padding decisions take 12 bits each, and so do the choices of padding byte.
  const uint64_t decide = rng.Uint64(), choose = rng.Uint64();
  const auto taken = [&](int k) -> uint64_t { return ((decide >> (12 * k)) & 0xFFF) < pad_limit; };
  const auto pad = [&](int k) { return table.PaddingByte12(static_cast<uint32_t>(choose >> (12 * k))); };
  const uint64_t places = taken(0) | taken(1) << 8 | uint64_t{1} << 16 | taken(2) << 24 | uint64_t{1} << 32 |
                          taken(3) << 40 | uint64_t{1} << 48 | taken(4) << 56;
  const uint64_t through = places * 0x0101010101010101;  // taken places up to each, itself included
  const uint64_t before = through - places;
  const auto at = [&](int k) { return out + ((before >> (8 * k)) & 0xFF); };
  *at(0) = pad(0);
  *at(1) = pad(1);
  *at(2) = hint(0);
  *at(3) = pad(2);
  *at(4) = hint(1);
  *at(5) = pad(3);
  *at(6) = hint(2);
  *at(7) = pad(4);
  out[through >> 56] = hint(3);
  return out + (through >> 56) + 1;
}

// Writes each byte of `data` as its hint bytes, with padding, from `out` on (room for 9 bytes per
// input byte, one more and kWideSlack); returns the end. A plain function working on a copy of
// the random state: the stores through `out` may alias anything, and in a coroutine they made
// every access go back to memory.
std::byte* EncodeHints(const Table& table, std::span<const std::byte> data, SudokuRand& rng_state,
                       uint64_t padding_threshold, std::byte* out_bytes) {
  SudokuRand rng = rng_state;
  auto* out = reinterpret_cast<uint8_t*>(out_bytes);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const uint64_t pad_limit = (std::min(padding_threshold, uint64_t{1} << 32) + (uint64_t{1} << 19)) >> 20;
  size_t i = 0;
  if (WideCodecUsable()) {
    out = EncodeHintsWide(table, in, data.size(), rng, pad_limit, out);
    i = data.size() - data.size() % kWideEncodeStep;
  }
  if (pad_limit == 0) {
    for (; i < data.size(); ++i) {
      const std::span<const uint32_t> sets = table.PackedSets(in[i]);
      const uint64_t pick = rng.Uint64();
      const uint32_t set = sets[((pick & 0xFFFFFFFF) * sets.size()) >> 32];
      const uint32_t shifts = kOrderShifts[((pick >> 32) * 24) >> 32];
      for (int k = 0; k < 4; ++k) *out++ = static_cast<uint8_t>(set >> ((shifts >> (8 * k)) & 31));
    }
  } else {
    for (; i < data.size(); ++i) out = EncodeByte(table, in[i], rng, pad_limit, out);
    const uint64_t last = rng.Uint64();
    if ((last & 0xFFF) < pad_limit) *out++ = table.PaddingByte12(static_cast<uint32_t>(last >> 12));
  }
  rng_state = rng;
  return reinterpret_cast<std::byte*>(out);
}

// Writes the clue codes of the hint bytes of [in, in + n) from `codes` on, skipping padding
// without a branch per byte; returns how many. `codes` has room for n + kWideSlack.
size_t GatherClues(const Table& table, const uint8_t* in, size_t n, uint8_t* codes) {
  if (WideCodecUsable()) return GatherCluesWide(table, in, n, codes);
  size_t got = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t code = table.HintCode(in[i]);
    codes[got] = code;
    got += code != Table::kNotHint;
  }
  return got;
}

// Every four codes from `codes` on become a byte of `out`; false when a set is no hint set.
bool DecodeSets(const Table& table, const uint8_t* codes, size_t sets, uint8_t* out) {
  if (WideCodecUsable()) return DecodeCluesWide(table, codes, sets, out);
  int bad = 0;
  for (size_t i = 0; i < sets; ++i) {
    const int v = table.DecodeClues(codes + 4 * i);
    bad |= v;
    out[i] = static_cast<uint8_t>(v);
  }
  return bad <= 0xFF;
}

// Decodes the hint bytes of `in` (everything else is padding) into `out`, carrying the clue codes
// of a partial set in `codes`/`count` across calls; `scratch` has room for 3 + in.size() codes
// and kWideSlack. Returns the end of what was written, or nullptr at four hints that are no set
// of the table.
uint8_t* DecodeHints(const Table& table, std::span<const std::byte> in, std::array<uint8_t, 4>& codes, int& count,
                     uint8_t* scratch, uint8_t* out) {
  size_t n = 0;
  for (int k = 0; k < count; ++k) scratch[n++] = codes[k];
  n += GatherClues(table, reinterpret_cast<const uint8_t*>(in.data()), in.size(), scratch + n);
  const size_t sets = n / 4;
  if (!DecodeSets(table, scratch, sets, out)) return nullptr;
  count = static_cast<int>(n % 4);
  for (int k = 0; k < count; ++k) codes[k] = scratch[4 * sets + k];
  return out + sets;
}

}  // namespace

const Error& ErrMapMiss() {
  static const Error err = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");
  return err;
}

void PendingBuffer::Append(uint8_t b) {
  if (data_.size() == data_.capacity() && off_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  data_.push_back(b);
}

uint8_t* PendingBuffer::Reserve(size_t n) {
  if (off_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  const size_t filled = data_.size();
  data_.resize(filled + n);
  return data_.data() + filled;
}

void PendingBuffer::Commit(const uint8_t* end) { data_.resize(static_cast<size_t>(end - data_.data())); }

size_t PendingBuffer::Drain(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), Available());
  std::copy_n(reinterpret_cast<const std::byte*>(data_.data() + off_), n, out.data());
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
  return n;
}

Conn::Conn(common::net::ConnPtr carrier, TablePtr table, int padding_min, int padding_max, bool record)
    : LayerConn(std::move(carrier)),
      table_(std::move(table)),
      raw_(kRawSize),
      codes_(std::make_unique_for_overwrite<uint8_t[]>(kRawSize + 3 + kWideSlack)),
      padding_threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
  if (record) recording_.store(true, std::memory_order_release);
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{0, {}};
  auto guard = co_await write_mu_.ScopedLock();
  // At most five padding bytes and four hint bytes per input byte, and one padding byte at the end.
  const size_t most = data.size() * 9 + 1 + kWideSlack;
  if (write_cap_ < most) {
    write_buf_ = std::make_unique_for_overwrite<std::byte[]>(most);
    write_cap_ = most;
  }
  std::byte* const end = EncodeHints(*table_, data, rng_, padding_threshold_, write_buf_.get());
  IoResult r = co_await inner_->Write(std::span<const std::byte>(write_buf_.get(), end));
  co_return IoResult{data.size(), r.err};
}

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  if (pending_.Available() > 0) co_return IoResult{pending_.Drain(buf), {}};
  for (;;) {
    IoResult r = co_await inner_->Read(raw_);
    if (r.n > 0) {
      if (recording_.load(std::memory_order_acquire)) {
        std::lock_guard lock(record_mu_);
        if (recording_.load(std::memory_order_relaxed)) {
          const auto* p = reinterpret_cast<const uint8_t*>(raw_.data());
          recorder_.insert(recorder_.end(), p, p + r.n);
        }
      }
      uint8_t* const at = pending_.Reserve(r.n / 4 + 1);
      uint8_t* const end = DecodeHints(*table_, std::span(raw_).first(r.n), hints_, hint_count_, codes_.get(), at);
      if (end == nullptr) {
        pending_.Commit(at);
        co_return IoResult{0, ErrMapMiss()};
      }
      pending_.Commit(end);
    }
    if (r.err) co_return IoResult{0, r.err};
    if (pending_.Available() > 0) co_return IoResult{pending_.Drain(buf), {}};
  }
}

void Conn::StopRecording() {
  std::lock_guard lock(record_mu_);
  recording_.store(false, std::memory_order_release);
  recorder_ = {};
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  // Every raw byte read is decoded at once, so nothing waits in a read-ahead buffer.
  std::lock_guard lock(record_mu_);
  return recorder_;
}

PackedConn::PackedConn(common::net::ConnPtr carrier, TablePtr table, int padding_min, int padding_max)
    : LayerConn(std::move(carrier)),
      table_(std::move(table)),
      layout_(table_->Layout()),
      raw_(kRawSize),
      padding_threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)),
      pad_marker_(layout_.pad_marker) {
  out_.reserve(4096);
  for (uint8_t b : table_->padding_pool) {
    if (b != pad_marker_) pad_pool_.push_back(b);
  }
  if (pad_pool_.empty()) pad_pool_.push_back(pad_marker_);
}

void PackedConn::MaybeAddPadding() {
  if (ShouldPad(&rng_, padding_threshold_)) out_.push_back(PaddingByte());
}

void PackedConn::AppendGroup(uint8_t group) {
  MaybeAddPadding();
  out_.push_back(layout_.GroupByte(group));
}

void PackedConn::PushByte(uint8_t b) {
  bit_buf_ = bit_buf_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    AppendGroup(static_cast<uint8_t>((bit_buf_ >> bit_count_) & 0x3F));
  }
  bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
}

void PackedConn::FinishGroup() {
  const auto group = static_cast<uint8_t>((bit_buf_ << (6 - bit_count_)) & 0x3F);
  out_.push_back(layout_.GroupByte(group));
  bit_buf_ = 0;
  bit_count_ = 0;
  out_.push_back(pad_marker_);
}

Task<IoResult> PackedConn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{0, {}};
  auto guard = co_await write_mu_.ScopedLock();
  out_.clear();
  if (out_.capacity() < data.size() * 3 / 2 + 32) out_.reserve(data.size() * 3 / 2 + 32);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t i = 0;

  // The first bytes of every write get forced padding between them, so that no fixed-position
  // pattern shows at the start of a burst.
  out_.push_back(PaddingByte());
  if (rng_.Intn(2) == 1) out_.push_back(PaddingByte());
  int gap = rng_.Intn(2) + 1, count = 0;
  for (; i < std::min<size_t>(n, 14); ++i) {
    PushByte(in[i]);
    if (++count == gap) {
      out_.push_back(PaddingByte());
      gap = rng_.Intn(2) + 1;
      count = 0;
    }
  }
  // Back to a 3-byte boundary, then whole 3-byte units.
  while (bit_count_ > 0 && i < n) PushByte(in[i++]);
  for (; i + 3 <= n; i += 3) {
    const uint32_t u = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    AppendGroup(static_cast<uint8_t>(u >> 18));
    AppendGroup(static_cast<uint8_t>((u >> 12) & 0x3F));
    AppendGroup(static_cast<uint8_t>((u >> 6) & 0x3F));
    AppendGroup(static_cast<uint8_t>(u & 0x3F));
  }
  for (; i < n; ++i) PushByte(in[i]);
  if (bit_count_ > 0) FinishGroup();
  MaybeAddPadding();
  IoResult r = co_await inner_->Write(std::span(reinterpret_cast<const std::byte*>(out_.data()), out_.size()));
  co_return IoResult{n, r.err};
}

Task<Error> PackedConn::Flush() {
  auto guard = co_await write_mu_.ScopedLock();
  out_.clear();
  if (bit_count_ > 0) FinishGroup();
  MaybeAddPadding();
  if (out_.empty()) co_return Error{};
  IoResult r = co_await inner_->Write(std::span(reinterpret_cast<const std::byte*>(out_.data()), out_.size()));
  co_return r.err;
}

Task<IoResult> PackedConn::Read(std::span<std::byte> buf) {
  if (pending_.Available() > 0) co_return IoResult{pending_.Drain(buf), {}};
  for (;;) {
    IoResult r = co_await inner_->Read(raw_);
    for (size_t i = 0; i < r.n; ++i) {
      const auto b = static_cast<uint8_t>(raw_[i]);
      if (layout_.IsHint(b)) {
        uint8_t group = 0;
        if (!layout_.DecodePackedGroup(b, group)) co_return IoResult{0, ErrMapMiss()};
        read_bits_buf_ = read_bits_buf_ << 6 | group;
        read_bits_ += 6;
        if (read_bits_ >= 8) {
          read_bits_ -= 8;
          pending_.Append(static_cast<uint8_t>(read_bits_buf_ >> read_bits_));
          read_bits_buf_ &= (uint64_t{1} << read_bits_) - 1;
        }
      } else if (b == pad_marker_) {
        read_bits_buf_ = 0;
        read_bits_ = 0;
      }
    }
    if (r.err) {
      if (r.err.IsEOF()) {
        read_bits_buf_ = 0;
        read_bits_ = 0;
      }
      if (pending_.Available() == 0) co_return IoResult{0, r.err};
      co_return IoResult{pending_.Drain(buf), {}};
    }
    if (pending_.Available() > 0) co_return IoResult{pending_.Drain(buf), {}};
  }
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
