// IpCidrSet: a compact set of IP addresses. Prefixes are collected first (AddIpCidr,
// AddIpCidrForString), merged once into sorted, disjoint, non-touching ranges (Merge), and then
// queried (IsContain, MatchIp) by any number of tasks at once. A set can also be read finished
// from the range-set binary form that binary IP rule sets carry (ReadIpCidrSet).
//
// IPv4 addresses order before every IPv6 address; within a family the order is numeric. The two
// families are kept in separate arrays of plain integers, so a lookup is one binary search over
// 8-byte (IPv4) or 32-byte (IPv6) ranges with no allocation and no address objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "component/trie/domain_set.hpp"
#include "constant/rule.hpp"

namespace ferrox::component::cidr {

// One range of addresses of one family, both ends included.
struct IpRange {
  common::net::IPAddr from;
  common::net::IPAddr to;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  IpCidrSet() = default;

  // Parses "address/length" (no zone, no bare address) and adds it as AddIpCidr does. A parse
  // failure returns the prefix parser's error and leaves the set unchanged.
  Error AddIpCidrForString(std::string_view text);
  // Appends the range of `prefix` (network address to last address; host bits are cleared, not
  // refused), unsorted. An invalid prefix gives "not valid ipcidr range: <prefix>".
  Error AddIpCidr(const common::net::Prefix& prefix);
  // Replaces the collected ranges by their union, sorted and disjoint. Never fails for ranges
  // added through AddIpCidr; the Error is kept for the interface's sake.
  Error Merge();

  // Whether a range holds `ip` (its IPv6 zone ignored; an IPv4-mapped IPv6 address is IPv6).
  // Meaningful after Merge. Safe from any thread once the set is shared.
  bool IsContain(const common::net::IPAddr& ip) const;
  // False for a set without ranges; otherwise IsContain.
  bool MatchIp(const common::net::IPAddr& ip) const override;

  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  // The ranges in address order (IPv4 first), e.g. for a writer of the binary form.
  std::vector<IpRange> ToIPRanges() const;

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(const trie::ByteReader&);

  using U128 = unsigned __int128;
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

using IpCidrSetPtr = std::shared_ptr<IpCidrSet>;

using trie::ByteReader;

// Reads a finished set: version byte 1, a big-endian signed 64-bit count (> 0), then `count`
// pairs of 16-byte addresses (IPv4 in its mapped form), taken as stored. The count is not
// trusted for allocation: storage grows as ranges arrive, and a count the data cannot satisfy
// ends in the read error. Errors: "version is invalid", "length is invalid", the read error.
Result<IpCidrSetPtr> ReadIpCidrSet(const ByteReader& reader);
Result<IpCidrSetPtr> ReadIpCidrSet(std::span<const std::byte> data);

}  // namespace ferrox::component::cidr
