// Share-link conversion and configuration unpacking: any body converts without crashing, every map
// it yields has a text name and type, and unpacking never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter/convert/converter.hpp"
#include "common/convert/decrypt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto maps = ferrox::adapter::convert::ConvertsV2Ray(body)) {
    for (const auto& m : *maps) {
      const auto* name = m.Find("name");
      const auto* type = m.Find("type");
      if (name == nullptr || type == nullptr || !name->IsString() || !type->IsString()) std::abort();
    }
  }
  (void)ferrox::common::convert::DecryptConfig(body);
  return 0;
}
