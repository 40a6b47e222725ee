// Reads arbitrary bytes as a GeoSite and a GeoIP list file: the wire decoder, the
// memory-conservative loader's byte walk (over a memory file) with its whole-file fallback, and
// the matchers built from what decoded. Nothing may read out of bounds, trust a length, loop
// forever or allocate what the input only claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "component/geodata/memconservative/decode.hpp"
#include "component/geodata/router/condition.hpp"
#include "component/geodata/router/config.hpp"

namespace {

using namespace ferrox::component::geodata;

// Matchers are built only from small inputs: a long regular expression is slow to compile, not
// a finding.
constexpr size_t kBuildLimit = 4096;

const std::string& MemoryFile() {
  static const std::string path = [] {
    const int fd = ::memfd_create("geodata", MFD_CLOEXEC);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void Store(std::string_view data) {
  const int fd = std::stoi(MemoryFile().substr(sizeof("/proc/self/fd/") - 1));
  if (::ftruncate(fd, 0) != 0) return;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto ip = ferrox::common::net::IPAddr::V4(1, 2, 3, 4);

  router::GeoSiteList sites;
  if (!router::Decode(bytes, &sites) && size <= kBuildLimit) {
    for (const router::GeoSite& s : sites.entry) {
      for (auto build : {router::NewSuccinctMatcherGroup, router::NewMphMatcherGroup}) {
        auto m = build(s.domain);
        if (m) (*m)->ApplyDomain("www.Example.com");
      }
    }
  }
  router::GeoIPList ips;
  if (!router::Decode(bytes, &ips)) {
    for (const router::GeoIP& g : ips.entry) {
      auto m = router::NewGeoIPMatcher(g.cidr);
      if (m) (*m)->Match(ip);
    }
  }

  Store(bytes);
  for (std::string_view code : {"cn", "CN", "private", ""}) {
    auto entry = memconservative::Decode(MemoryFile(), code);
    if (entry) {
      router::GeoSite site;
      (void)router::Decode(*entry, &site);
    }
  }
  return 0;
}
