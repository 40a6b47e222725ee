// Enumerations of the DNS settings: how names are answered and mapped, which address family is
// preferred, and how the fake-IP filter list is read.
//
// Each has String (display), MarshalText (what the YAML and JSON writers emit) and UnmarshalText
// (what the configuration readers accept), as free functions found by argument-dependent lookup.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "constant/enum_text.hpp"

namespace ferrox::constant {

// Configuration key "enhanced-mode"; also recorded per connection.
enum class DNSMode : int {
  kNormal = 0,
  kFakeIP = 1,
  kMapping = 2,  // "redir-host": the host was found by reverse mapping of the address
  kHosts = 3,    // answered from the hosts table; set by the routing core, never configured
};

// Which address family to prefer (proxy option "ip-version", resolver and dialer preference).
enum class DNSPrefer : int {
  kDual = 0,
  kIPv4Only = 1,
  kIPv6Only = 2,
  kIPv4Prefer = 3,
  kIPv6Prefer = 4,
};

// How the fake-IP filter list is read ("fake-ip-filter-mode").
enum class FilterMode : int {
  kBlacklist = 0,
  kWhitelist = 1,
  kRule = 2,
};

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" otherwise.
std::string_view String(DNSMode m);
inline std::string_view MarshalText(DNSMode m) { return String(m); }
// Lower-cases the text and accepts "normal", "fake-ip" and "redir-host" only ("hosts" is never
// configured); anything else fails with "invalid mode" and leaves `out` unchanged.
Error UnmarshalText(DNSMode& out, std::string_view text);
constexpr std::string_view TypeNameOf(const DNSMode*) { return "DNSMode"; }

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" for any other value.
std::string_view String(DNSPrefer p);
inline std::string_view MarshalText(DNSPrefer p) { return String(p); }
// Lower-cases the text; an unknown text gives kDual. Never fails.
Error UnmarshalText(DNSPrefer& out, std::string_view text);
constexpr std::string_view TypeNameOf(const DNSPrefer*) { return "DNSPrefer"; }

// "blacklist", "whitelist", "rule"; "unknown" otherwise.
std::string_view String(FilterMode m);
inline std::string_view MarshalText(FilterMode m) { return String(m); }
// Lower-cases the text; an unknown text fails with "invalid mode".
Error UnmarshalText(FilterMode& out, std::string_view text);
constexpr std::string_view TypeNameOf(const FilterMode*) { return "FilterMode"; }

}  // namespace ferrox::constant

FERROX_FORMAT_AS_STRING(ferrox::constant::DNSMode);
FERROX_FORMAT_AS_STRING(ferrox::constant::DNSPrefer);
FERROX_FORMAT_AS_STRING(ferrox::constant::FilterMode);
