/*
 * Adds parity packets to outgoing KCP packets and rebuilds lost ones on arrival. FecEncoder sends
 * a packet at once, keeps a copy and, when the group is full, has ReedSolomon compute parity over
 * the copies. FecDecoder passes data on first, then files shards by group until there are enough
 * to recover. Both sides take a shard's position from its sequence number modulo the group size,
 * so recovery needs equal shard counts at both ends.
 */
#include "transport/kcp/fec.hpp"

#include "transport/kcp/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::kcp {
namespace {

using detail::U;

// Groups of shards kept for recovery, and how long: enough to span reordering on a busy link.
constexpr size_t kKeptGroups = 3;
constexpr int64_t kGroupLifetimeMs = 60000;

// Logarithms turn a product into a sum of exponents, and mul holds the finished products for the
// byte loops. Row and column 0 of mul stay zero, as zero has no logarithm.
struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  Gf() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Reduces when the shift leaves 8 bits: 0x80 doubles to 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    // The second copy spares a modulo, since two logs add up to at most 508.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
    }
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return mul[a][b]; }
  // The argument must not be zero. For 2 the log is 1, and exp[254] is 0x8E, which times 2 gives
  // 1.
  uint8_t Inv(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t Pow(uint8_t a, size_t n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Gf& Field() {
  static const Gf gf;
  return gf;
}

// Inverts the k x k matrix `m` in place by Gauss-Jordan elimination; false when singular.
bool Invert(std::vector<uint8_t>& m, size_t k) {
  const Gf& gf = Field();
  std::vector<uint8_t> inv(k * k, 0);
  for (size_t i = 0; i < k; ++i) inv[i * k + i] = 1;
  for (size_t c = 0; c < k; ++c) {
    // A zero on the diagonal calls for a lower row with a nonzero entry in this column. If there
    // is none, m is left half reduced and the caller must discard it.
    size_t pivot = c;
    while (pivot < k && m[pivot * k + c] == 0) ++pivot;
    if (pivot == k) return false;
    if (pivot != c) {
      for (size_t j = 0; j < k; ++j) {
        std::swap(m[pivot * k + j], m[c * k + j]);
        std::swap(inv[pivot * k + j], inv[c * k + j]);
      }
    }
    const uint8_t scale = gf.Inv(m[c * k + c]);
    for (size_t j = 0; j < k; ++j) {
      m[c * k + j] = gf.Mul(m[c * k + j], scale);
      inv[c * k + j] = gf.Mul(inv[c * k + j], scale);
    }
    for (size_t r = 0; r < k; ++r) {
      const uint8_t f = m[r * k + c];
      if (r == c || f == 0) continue;
      for (size_t j = 0; j < k; ++j) {
        m[r * k + j] ^= gf.Mul(f, m[c * k + j]);
        inv[r * k + j] ^= gf.Mul(f, inv[c * k + j]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// out ^= coefficient * in, byte by byte.
void MulAdd(uint8_t coefficient, std::span<const std::byte> in, std::span<std::byte> out) {
  if (coefficient == 0) return;
  const auto& row = Field().mul[coefficient];
  for (size_t i = 0; i < in.size(); ++i) {
    out[i] ^= static_cast<std::byte>(row[static_cast<uint8_t>(in[i])]);
  }
}


}  // namespace

bool IsFecPacket(std::span<const std::byte> payload) {
  if (payload.size() < kFecHeader) return false;
  const uint16_t flag = boost::endian::load_little_u16(U(payload.data() + 4));
  return flag == kFecData || flag == kFecParity;
}

Result<ReedSolomon> ReedSolomon::Make(size_t k, size_t m) {
  if (k < 1 || m < 1 || k + m > kMaxShards) {
    return Error::Format("kcp: error correction needs at least one data and one parity shard and at most {} in all", kMaxShards);
  }
  const Gf& gf = Field();
  const size_t n = k + m;
  std::vector<uint8_t> v(n * k);
  for (size_t r = 0; r < n; ++r) {
    // Row r holds the powers of r. Any k rows can be inverted as long as the values of r differ,
    // which is why n stops at 256, the number of byte values.
    for (size_t c = 0; c < k; ++c) v[r * k + c] = gf.Pow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<ptrdiff_t>(k * k));
  if (!Invert(top, k)) return Error::New("kcp: error correction matrix is singular");
  ReedSolomon rs;
  rs.k_ = k;
  rs.m_ = m;
  rs.matrix_.assign(n * k, 0);
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = 0; c < k; ++c) {
      uint8_t acc = 0;
      // Multiplying by the inverse of the top square turns the first k rows into the identity, so
      // data shards travel unchanged.
      for (size_t i = 0; i < k; ++i) acc ^= gf.Mul(v[r * k + i], top[i * k + c]);
      rs.matrix_[r * k + c] = acc;
    }
  }
  return rs;
}

void ReedSolomon::Encode(std::span<const std::span<const std::byte>> data, std::span<const std::span<std::byte>> parity) const {
  for (size_t p = 0; p < m_; ++p) {
    std::memset(parity[p].data(), 0, parity[p].size());
    for (size_t j = 0; j < k_; ++j) MulAdd(ParityCoefficient(p, j), data[j], parity[p]);
  }
}

bool ReedSolomon::Reconstruct(std::span<const std::span<std::byte>> shards, const std::vector<bool>& present) const {
  // Take the first k shards that arrived; the rows of the matrix that made them, inverted, turn
  // them back into the data shards.
  std::vector<size_t> rows;
  // Data shards come first and parity fills the gaps: with k = 3, m = 2 and shard 1 lost, rows 0,
  // 2 and 3 are used.
  for (size_t i = 0; i < k_ + m_ && rows.size() < k_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (rows.size() < k_) return false;
  std::vector<uint8_t> sub(k_ * k_);
  for (size_t r = 0; r < k_; ++r) std::memcpy(&sub[r * k_], &matrix_[rows[r] * k_], k_);
  if (!Invert(sub, k_)) return false;
  for (size_t d = 0; d < k_; ++d) {
    if (present[d]) continue;
    std::memset(shards[d].data(), 0, shards[d].size());
    for (size_t r = 0; r < k_; ++r) MulAdd(sub[d * k_ + r], shards[rows[r]], shards[d]);
  }
  return true;
}

FecEncoder::FecEncoder(ReedSolomon rs, Output output) : rs_(std::move(rs)), output_(std::move(output)) {
  const size_t n = rs_.data_shards() + rs_.parity_shards();
  // Numbers wrap at a multiple of n, so no group straddles the wrap. With n = 13 this is
  // 4294967287: after 4294967286, the last position of a group, comes 0.
  paws_ = static_cast<uint32_t>((0xFFFFFFFFu / n) * n);
  shards_.resize(rs_.data_shards());
}

void FecEncoder::Header(std::vector<std::byte>& out, uint16_t flag) {
  out.resize(kFecHeader);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  boost::endian::store_little_u32(p, next_);
  boost::endian::store_little_u16(p + 4, flag);
  if (++next_ == paws_) next_ = 0;
}

void FecEncoder::Encode(std::span<const std::byte> kcp) {
  Header(packet_, kFecData);
  // The size counts its own field: 100 KCP bytes give a size of 102 and a payload of 108.
  const size_t region = 2 + kcp.size();
  packet_.resize(kFecHeader + region);
  boost::endian::store_little_u16(reinterpret_cast<unsigned char*>(packet_.data() + kFecHeader), static_cast<uint16_t>(region));
  std::memcpy(packet_.data() + kFecDataHeader, kcp.data(), kcp.size());
  output_(packet_);

  // The copy starts at the size field, so recovery brings back the length along with the bytes.
  auto& shard = shards_[in_group_++];
  shard.assign(packet_.begin() + kFecHeader, packet_.end());
  max_len_ = std::max(max_len_, region);
  if (in_group_ < rs_.data_shards()) return;

  std::vector<std::span<const std::byte>> data;
  for (auto& s : shards_) {
    s.resize(max_len_, std::byte{0});
    data.emplace_back(s);
  }
  std::vector<std::vector<std::byte>> parity(rs_.parity_shards(), std::vector<std::byte>(max_len_));
  std::vector<std::span<std::byte>> out(parity.begin(), parity.end());
  rs_.Encode(data, out);
  for (auto& p : parity) {
    Header(packet_, kFecParity);
    packet_.insert(packet_.end(), p.begin(), p.end());
    output_(packet_);
  }
  in_group_ = 0;
  max_len_ = 0;
}

FecDecoder::FecDecoder(ReedSolomon rs, Deliver deliver)
    : rs_(std::move(rs)), deliver_(std::move(deliver)), n_(rs_.data_shards() + rs_.parity_shards()) {}

FecDecoder::Group& FecDecoder::Find(uint32_t base, int64_t now_ms) {
  for (auto& g : groups_) {
    if (g.base == base) return g;
  }
  // Drops from the oldest end, leaving at most 3 groups with the new one. Age is checked just
  // here, when a group starts.
  while (!groups_.empty() && (groups_.size() >= kKeptGroups || now_ms - groups_.front().born > kGroupLifetimeMs)) {
    groups_.pop_front();
  }
  Group& g = groups_.emplace_back();
  g.base = base;
  g.born = now_ms;
  g.present.assign(n_, false);
  g.shards.resize(n_);
  return g;
}

bool FecDecoder::Decode(std::span<const std::byte> payload, int64_t now_ms) {
  if (payload.size() < kFecHeader) return false;
  const uint32_t seqid = boost::endian::load_little_u32(U(payload.data()));
  const uint16_t flag = boost::endian::load_little_u16(U(payload.data() + 4));
  const auto region = payload.subspan(kFecHeader);
  if (flag == kFecData) {
    if (region.size() < 2) return false;
    const uint16_t size = boost::endian::load_little_u16(U(region.data()));
    if (size < 2 || size > region.size()) return false;
    // Delivered ahead of the group bookkeeping, so data gets through even when the peer's shard
    // counts differ. Repeated shards are delivered again as well.
    deliver_(region.subspan(2, size - 2u), true);
  } else if (flag != kFecParity) {
    return false;
  }
  const uint32_t pos = seqid % n_;
  // Data and parity positions are fixed within a group; a shard in the wrong place comes from a
  // peer with other shard counts and cannot help recovery.
  if ((flag == kFecData) != (pos < rs_.data_shards())) return true;
  // With n = 13, seqid 27 has position 1 in the group with base 26.
  Group& g = Find(seqid - pos, now_ms);
  if (g.done || g.present[pos]) return true;
  g.present[pos] = true;
  g.shards[pos].assign(region.begin(), region.end());
  ++g.count;
  if (flag == kFecData) ++g.data_count;
  if (g.data_count == rs_.data_shards()) {
    // The stored bytes can go, but the group stays, marked done, so that late parity and repeats
    // do not open it anew.
    g.done = true;
    g.shards.assign(n_, {});
  } else if (g.count >= rs_.data_shards()) {
    Recover(g);
  }
  return true;
}

void FecDecoder::Recover(Group& g) {
  // Fewer than k of the shards present are data, so at least one is parity, and parity has the
  // group's full length. Data shards are padded to it as the encoder did, and missing ones become
  // buffers to write into.
  size_t len = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (g.present[i]) len = std::max(len, g.shards[i].size());
  }
  std::vector<std::span<std::byte>> spans;
  for (auto& s : g.shards) {
    s.resize(len, std::byte{0});
    spans.emplace_back(s);
  }
  if (rs_.Reconstruct(spans, g.present)) {
    for (size_t d = 0; d < rs_.data_shards(); ++d) {
      if (g.present[d]) continue;
      const auto& s = g.shards[d];
      if (s.size() < 2) continue;
      // The rebuilt size field tells where the zero padding starts; a value out of range drops the
      // shard.
      const uint16_t size = boost::endian::load_little_u16(U(s.data()));
      if (size < 2 || size > s.size()) continue;
      deliver_(std::span<const std::byte>(s).subspan(2, size - 2u), false);
    }
  }
  g.done = true;
  g.shards.assign(n_, {});
}

}  // namespace ferrox::transport::kcp
