// A fast random source for values that only need to be unpredictable enough to spread or name
// things (hash seeds, connection and session ids), never for keys or nonces.
#pragma once

#include <cstdint>
#include <span>

namespace ferrox::common::utils {

// 64 random bits from a per-thread generator seeded from the operating system.
uint64_t FastRand64();

// Fills `out`: XORs it, 8 bytes at a time from the lowest byte up, with a stream drawn from one
// fresh FastRand64 seed (so a zero-filled array receives the stream itself). Never fails.
void UnsafeRandRead(std::span<uint8_t> out);

}  // namespace ferrox::common::utils
