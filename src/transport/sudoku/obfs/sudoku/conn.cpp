#include "transport/sudoku/obfs/sudoku/conn.hpp"

#include <algorithm>

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

constexpr size_t kRawSize = 32768;

// All 24 orders of four positions, in lexicographic order.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> out{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  for (auto& o : out) {
    o = p;
    std::next_permutation(p.begin(), p.end());
  }
  return out;
}();

// Writes each byte of `data` as its hint bytes, with padding, from `out` on; returns the end.
// A plain function working on copies (the random state, the table's arrays): the stores through
// `out` may alias anything, and in a coroutine they made every access go back to memory.
std::byte* EncodeHints(const Table& table, std::span<const std::byte> data, SudokuRand& rng_state,
                       uint64_t padding_threshold, std::byte* out) {
  SudokuRand rng = rng_state;
  const uint8_t* const pool = table.padding_pool.data();
  const int pool_size = static_cast<int>(table.padding_pool.size());
  const std::vector<HintSet>* const sets_by_byte = table.encode_table.data();
  // The padding decisions take 12 bits each, so that one draw serves the five chances of a byte;
  // with padding off no draw is spent on them at all.
  const uint64_t pad_limit = (std::min(padding_threshold, uint64_t{1} << 32) + (uint64_t{1} << 19)) >> 20;
  auto pad = [&](uint64_t draw12) {
    if (draw12 < pad_limit) *out++ = std::byte{pool[rng.Intn(pool_size)]};
  };
  for (std::byte b : data) {
    const auto& sets = sets_by_byte[static_cast<uint8_t>(b)];
    const uint64_t pick = rng.Uint64();
    const HintSet set = sets[((pick & 0xFFFFFFFF) * sets.size()) >> 32];
    const auto& order = kOrders[((pick >> 32) * 24) >> 32];
    if (pad_limit == 0) {
      for (uint8_t pos : order) *out++ = std::byte{set[pos]};
      continue;
    }
    const uint64_t pads = rng.Uint64();
    pad(pads & 0xFFF);
    for (int k = 0; k < 4; ++k) {
      pad((pads >> (12 * (k + 1))) & 0xFFF);
      *out++ = std::byte{set[order[k]]};
    }
  }
  if (pad_limit > 0) pad(rng.Uint64() & 0xFFF);
  rng_state = rng;
  return out;
}

// Decodes the hint bytes of `in` (everything else is padding) four at a time into `out`, carrying
// a partial set in `hints`/`count` across calls. Returns the end of what was written; `miss` is
// set, and decoding stops, at four hints that are no set of the table.
uint8_t* DecodeHints(const Table& table, std::span<const std::byte> in, std::array<uint8_t, 4>& hints,
                     int& count, uint8_t* out, bool& miss) {
  const ByteLayout& layout = table.Layout();
  std::array<uint8_t, 4> h = hints;
  int c = count;
  for (std::byte raw : in) {
    const auto b = static_cast<uint8_t>(raw);
    if (!layout.IsHint(b)) continue;
    h[c++] = b;
    if (c < 4) continue;
    c = 0;
    const int v = table.Decode(h[0], h[1], h[2], h[3]);
    if (v < 0) {
      miss = true;
      break;
    }
    *out++ = static_cast<uint8_t>(v);
  }
  hints = h;
  count = c;
  return out;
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
      padding_threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
  if (record) recording_.store(true, std::memory_order_release);
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{0, {}};
  auto guard = co_await write_mu_.ScopedLock();
  // At most five padding bytes and four hint bytes per input byte, and one padding byte at the end.
  const size_t most = data.size() * 9 + 1;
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
      bool miss = false;
      uint8_t* const at = pending_.Reserve(r.n / 4 + 1);
      pending_.Commit(DecodeHints(*table_, std::span(raw_).first(r.n), hints_, hint_count_, at, miss));
      if (miss) co_return IoResult{0, ErrMapMiss()};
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
