/*
 * Holds each address family as pairs of integers, first and last address, so that membership is
 * plain integer comparison. Adding a prefix appends its range in arrival order; Merge then sorts
 * and joins, and the binary search behind IsContain relies on that order. The binary reader fills
 * the same arrays without merging, so there the order comes from the data. ToIPRanges turns the
 * integers back into addresses.
 */
#include "component/cidr/ipcidr_set.hpp"

#include <algorithm>

namespace ferrox::component::cidr {
namespace {

using common::net::IPAddr;
using common::net::Prefix;
using U128 = unsigned __int128;

// Ranges read from a binary body before the data proves that more follow.
constexpr size_t kReserveCap = 4096;

uint32_t V4Value(const IPAddr& ip) {
  const uint8_t* b = ip.data();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

U128 V6Value(const uint8_t* b) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

IPAddr V4Addr(uint32_t v) {
  return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

IPAddr V6Addr(U128 v) {
  std::array<uint8_t, 16> b{};
  // Filled from the last byte backwards, because each shift brings the next higher byte into the
  // low eight bits.
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return IPAddr::V6(b);
}

// Sorts and joins ranges that overlap or touch.
template <typename T>
void MergeRanges(std::vector<std::pair<T, T>>& rr) {
  // Without this return the final resize(out + 1) would create a 0-0 range out of nothing.
  if (rr.empty()) return;
  // Pairs sort by start, then by end, so a range can only join the latest output range, never an
  // earlier one.
  std::sort(rr.begin(), rr.end());
  size_t out = 0;
  for (size_t i = 1; i < rr.size(); ++i) {
    auto& cur = rr[out];
    // cur.second + 1 would wrap at the top of the family: compare without adding.
    if (rr[i].first <= cur.second || rr[i].first - cur.second == 1) {
      cur.second = std::max(cur.second, rr[i].second);
    } else {
      // out stays below i before the increment, so this write never lands on a range still to be
      // read.
      rr[++out] = rr[i];
    }
  }
  rr.resize(out + 1);
  rr.shrink_to_fit();
}

template <typename T>
bool Contains(const std::vector<std::pair<T, T>>& rr, T v) {
  // The first range starting above v; the one before it is the only candidate.
  auto it = std::upper_bound(rr.begin(), rr.end(), v, [](T x, const std::pair<T, T>& r) { return x < r.first; });
  // Either the set is empty or v lies below every start.
  if (it == rr.begin()) return false;
  return v <= std::prev(it)->second;
}

bool IsMapped(const std::byte* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != std::byte{0}) return false;
  }
  return b[10] == std::byte{0xff} && b[11] == std::byte{0xff};
}

}  // namespace

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = Prefix::Parse(text);
  if (!prefix) return prefix.error();
  return AddIpCidr(*prefix);
}

Error IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Zone().empty()) {
    return Error::Format("not valid ipcidr range: {}", prefix.String());
  }
  const int host_bits = prefix.Addr().BitLen() - prefix.Bits();
  if (prefix.Addr().Is4()) {
    const uint32_t mask = host_bits == 32 ? ~uint32_t{0} : ((uint32_t{1} << host_bits) - 1);
    const uint32_t v = V4Value(prefix.Addr());
    v4_.emplace_back(v & ~mask, v | mask);
  } else {
    const U128 mask = host_bits == 128 ? ~U128{0} : ((U128{1} << host_bits) - 1);
    const U128 v = V6Value(prefix.Addr().data());
    v6_.emplace_back(v & ~mask, v | mask);
  }
  return {};
}

Error IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const IPAddr& ip) const {
  if (ip.Is4()) return Contains(v4_, V4Value(ip));
  if (ip.Is6()) return Contains(v6_, V6Value(ip.data()));  // the zone is not part of the bytes
  return false;
}

bool IpCidrSet::MatchIp(const IPAddr& ip) const {
  if (IsEmpty()) return false;
  return IsContain(ip);
}

std::vector<IpRange> IpCidrSet::ToIPRanges() const {
  std::vector<IpRange> out;
  out.reserve(v4_.size() + v6_.size());
  for (const auto& [from, to] : v4_) out.push_back({V4Addr(from), V4Addr(to)});
  for (const auto& [from, to] : v6_) out.push_back({V6Addr(from), V6Addr(to)});
  return out;
}

Result<IpCidrSetPtr> ReadIpCidrSet(const ByteReader& reader) {
  std::byte version[1];
  if (Error err = trie::ReadFull(reader, version)) return err;
  if (static_cast<uint8_t>(version[0]) != 1) return trie::ErrVersionInvalid();

  std::byte count_bytes[8];
  if (Error err = trie::ReadFull(reader, count_bytes)) return err;
  uint64_t raw = 0;
  for (std::byte b : count_bytes) raw = (raw << 8) | static_cast<uint8_t>(b);
  const auto count = static_cast<int64_t>(raw);
  // A count with its top bit set turns negative in the signed form and is refused together with
  // zero.
  if (count <= 0) return trie::ErrLengthInvalid();

  auto set = std::make_shared<IpCidrSet>();
  set->v4_.reserve(std::min<uint64_t>(raw, kReserveCap));
  std::byte range[32];
  for (int64_t i = 0; i < count; ++i) {
    if (Error err = trie::ReadFull(reader, range)) {
      // A body that ends between two ranges still ends early: the count promised more.
      return err.IsEOF() ? Error::UnexpectedEOF() : err;
    }
    const std::byte* from = range;
    const std::byte* to = range + 16;
    // Stored as written: a range whose ends disagree on the mapped form is taken as IPv6.
    if (IsMapped(from) && IsMapped(to)) {
      auto v4 = [](const std::byte* b) {
        return (uint32_t{static_cast<uint8_t>(b[12])} << 24) | (uint32_t{static_cast<uint8_t>(b[13])} << 16) |
               (uint32_t{static_cast<uint8_t>(b[14])} << 8) | static_cast<uint8_t>(b[15]);
      };
      set->v4_.emplace_back(v4(from), v4(to));
    } else {
      set->v6_.emplace_back(V6Value(reinterpret_cast<const uint8_t*>(from)),
                            V6Value(reinterpret_cast<const uint8_t*>(to)));
    }
  }
  // The reservation was made before any range showed its family, so a set of IPv6 ranges could
  // otherwise keep up to 4096 unused IPv4 slots.
  set->v4_.shrink_to_fit();
  return set;
}

Result<IpCidrSetPtr> ReadIpCidrSet(std::span<const std::byte> data) {
  return ReadIpCidrSet(trie::SpanReader(data));
}

}  // namespace ferrox::component::cidr
