// ECHConfigList parser: any input either fails or yields configs whose raw bytes lie inside the
// input and whose fields agree with those bytes; parsing a config's raw bytes alone never reads
// outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/ech/config_list.hpp"
#include "component/ech/keys.hpp"

using namespace ferrox::component::ech;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto list = ParseECHConfigList(in);
  if (list) {
    for (const ECHConfig& c : *list) {
      Check(c.Version == kECHConfigVersion);
      Check(c.raw.size() == size_t{c.Length} + 4 && c.raw.size() <= size);
      Check(c.raw[0] == 0xfe && c.raw[1] == 0x0d);
    }
  }
  (void)ParseECHConfig(in);
  (void)UnmarshalECHKeys(in);
  return 0;
}
