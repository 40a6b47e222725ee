// Writes the binary rule-set form for tests and benchmarks (the engine only reads it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain_set.hpp"

namespace ferrox::testing::vrz {

inline void PutInt64(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
}

// The domain set's payload: version 1 and the three arrays.
inline std::string DomainSetPayload(const component::trie::DomainSet& set) {
  std::string out(1, '\1');
  PutInt64(out, static_cast<int64_t>(set.Leaves().size()));
  for (uint64_t w : set.Leaves()) PutInt64(out, static_cast<int64_t>(w));
  PutInt64(out, static_cast<int64_t>(set.LabelBitmap().size()));
  for (uint64_t w : set.LabelBitmap()) PutInt64(out, static_cast<int64_t>(w));
  PutInt64(out, static_cast<int64_t>(set.Labels().size()));
  out.append(set.Labels().begin(), set.Labels().end());
  return out;
}

// The range set's payload: version 1, the count, each range as two 16-byte addresses.
inline std::string IpSetPayload(const component::cidr::IpCidrSet& set) {
  const auto ranges = set.ToIPRanges();
  std::string out(1, '\1');
  PutInt64(out, static_cast<int64_t>(ranges.size()));
  for (const auto& r : ranges) {
    for (const auto* ip : {&r.from, &r.to}) {
      const auto& b = ip->As16Bytes();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  return out;
}

// The decompressed file: magic, behaviour, count, extra block, payload.
inline std::string Raw(uint8_t behavior, int64_t count, std::string_view payload, std::string_view extra = {}) {
  std::string out("VRZ\1", 4);
  out += static_cast<char>(behavior);
  PutInt64(out, count);
  PutInt64(out, static_cast<int64_t>(extra.size()));
  out.append(extra);
  out.append(payload);
  return out;
}

inline std::string Zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace ferrox::testing::vrz
