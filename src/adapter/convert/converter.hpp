// Share-link subscriptions to proxy option maps: one link a line ("ss://…", "vmess://…", …),
// optionally base64-encoded as a whole. Each understood link becomes the option map a `proxies`
// entry of the configuration would be; nothing is dialed or validated here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter::convert {

namespace yaml = common::yaml;

inline constexpr std::string_view kConvertError = "convert v2ray subscribe error: format invalid";

// The option maps of every link that converts, in line order; the error above when there is none.
Result<std::vector<yaml::Value>> ConvertsV2Ray(std::string_view body);

// Names handed out in one conversion: the second "A" becomes "A-01", the third "A-02".
using NameRegistry = std::unordered_map<std::string, int>;
std::string uniqueName(NameRegistry& registry, const std::string& name);

// A made-up host name: 17 random characters shaped "abc---de-fghijklm" and a random suffix.
std::string RandHost();

using HeaderSet = std::map<std::string, std::vector<std::string>>;
// Puts a random browser User-Agent into `headers` unless one with a non-empty first value is there.
void SetUserAgent(HeaderSet& headers);
// A random entry of the built-in browser list.
const std::string& RandUserAgent();
// The built-in lists (250 browser user agents, 20 host suffixes).
const std::vector<std::string>& BrowserUserAgents();
const std::vector<std::string>& HostSuffixes();

}  // namespace ferrox::adapter::convert
