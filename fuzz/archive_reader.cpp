// Reads arbitrary bytes as a zip archive and as a gzip-compressed tar archive, every entry's
// content to its end. Nothing may read out of bounds, trust a stated length or offset, or loop
// without progress; a bomb is cut off by the content read here, not by the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "component/archive/reader.hpp"

namespace {

namespace archive = ferrox::component::archive;

// Content beyond this is a slow input, not a finding.
constexpr uint64_t kReadLimit = 8 << 20;

void ReadAll(ferrox::Result<archive::ReaderPtr> opened) {
  if (!opened) return;
  uint64_t total = 0;
  char buf[4096];
  archive::Entry entry;
  for (;;) {
    auto more = (*opened)->Next(entry);
    if (!more || !*more) return;
    for (;;) {
      auto n = (*opened)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
      if (total > kReadLimit) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadAll(archive::OpenZip(in));
  ReadAll(archive::OpenTarGz(in));
  return 0;
}
