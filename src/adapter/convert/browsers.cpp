// The built-in browser user agents and host suffixes that links without their own values get.
#include "adapter/convert/converter.hpp"

#include <fmt/format.h>

namespace ferrox::adapter::convert {
namespace {

// Builds 250 strings, the number reserved: 40 Chrome versions on four platforms make 160, 20 Edge
// versions on two make 40, and 25 Firefox versions on two make 50. The upper bounds of the loops
// are exclusive, so Chrome stops at 139. Change the reserve along with the ranges.
std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out;
  out.reserve(250);
  static constexpr std::string_view kChromePlatforms[] = {
      "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64",
      "X11; CrOS x86_64 14541.0.0"};
  for (int version = 100; version < 140; ++version)
    for (auto platform : kChromePlatforms)
      out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
                                platform, version));
  static constexpr std::string_view kEdgePlatforms[] = {"Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10_15_7"};
  for (int version = 110; version < 130; ++version)
    for (auto platform : kEdgePlatforms)
      out.push_back(fmt::format(
          "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36 Edg/{}.0.0.0",
          platform, version, version));
  static constexpr std::string_view kFirefoxPlatforms[] = {"Windows NT 10.0; Win64; x64", "X11; Linux x86_64"};
  for (int version = 110; version < 135; ++version)
    for (auto platform : kFirefoxPlatforms)
      out.push_back(fmt::format("Mozilla/5.0 ({}; rv:{}.0) Gecko/20100101 Firefox/{}.0", platform, version, version));
  return out;
}

}  // namespace

// The list is built on the first call, which the language makes thread-safe, and the reference
// stays valid until the program exits. RandUserAgent takes an index modulo its size, so it must
// not be empty.
const std::vector<std::string>& BrowserUserAgents() {
  static const std::vector<std::string> list = MakeUserAgents();
  return list;
}

// Each suffix brings its own leading dot or hyphen, because RandHost appends it directly to the
// random part. This list must not be empty either.
const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> list = {
      ".edge-cache.net",     ".static-content.org",  "-assets.cdn-node.com", ".media-delivery.net",
      ".img-store.org",      "-files.mirror-hub.net", ".content-edge.com",   ".web-static.net",
      "-cdn.open-assets.org", ".dl-node.net",         ".cache-front.com",    "-static.pagefiles.net",
      ".asset-relay.org",    ".res-cloud.net",       "-media.fastfiles.com", ".object-store.net",
      ".stream-edge.org",    "-img.quickcdn.net",    ".pkg-mirror.org",     ".site-static.com"};
  return list;
}

}  // namespace ferrox::adapter::convert
