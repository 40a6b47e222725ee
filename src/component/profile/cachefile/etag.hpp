// The ETag record of downloaded provider content, as the cache file stores it: a MessagePack map
// {"Hash": bin8(16 bytes), "ETag": str, "Time": timestamp ext -1 in its shortest form}.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace ferrox::component::profile::cachefile {

struct EtagWithHash {
  std::array<uint8_t, 16> Hash{};  // MD5 digest of the content
  std::string ETag;
  ferrox::Time Time;

  friend bool operator==(const EtagWithHash& a, const EtagWithHash& b) {
    return a.Hash == b.Hash && a.ETag == b.ETag && a.Time.Equal(b.Time);
  }
};

std::string EncodeEtagWithHash(const EtagWithHash& record);
// Decodes the stored bytes. On bytes that do not decode, returns false with `out` holding the
// fields decoded before the failure.
bool DecodeEtagWithHash(std::string_view data, EtagWithHash& out);

}  // namespace ferrox::component::profile::cachefile
