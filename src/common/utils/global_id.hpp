// The process-wide seeded string hash and the 8-byte global id derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ferrox::common::utils {

// A 64-bit hash of `text` under the process-wide seed: equal within one run, different across runs.
uint64_t MapHash(std::string_view text);

// The MapHash of `material` in little-endian byte order (names an XUDP session after its source).
std::array<uint8_t, 8> GlobalID(std::string_view material);

}  // namespace ferrox::common::utils
