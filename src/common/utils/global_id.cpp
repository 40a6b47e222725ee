/*
 * Hashes text under one seed, made on first use and kept for the process, then lays the hash out
 * as bytes.
 */
#include "common/utils/global_id.hpp"

#include "common/maphash/maphash.hpp"

namespace ferrox::common::utils {
namespace {

maphash::Seed ProcessSeed() {
  static const maphash::Seed seed = maphash::MakeSeed();
  return seed;
}

}  // namespace

uint64_t MapHash(std::string_view text) { return maphash::Comparable(ProcessSeed(), text); }

std::array<uint8_t, 8> GlobalID(std::string_view material) {
  const uint64_t h = MapHash(material);
  std::array<uint8_t, 8> out;
  // Hash 0x0102030405060708 puts 0x08 in out[0].
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace ferrox::common::utils
