/*
 * Converts the DNS enumerations to and from their configuration texts through arrays indexed by
 * enumerator value, so the order of each array must match its enum. Readers lower-case the input
 * before an exact lookup; an unknown mode or filter mode is an error that leaves the output
 * untouched, while an unknown address preference becomes dual.
 */
#include "constant/dns.hpp"

#include "base/text.hpp"

namespace ferrox::constant {

namespace {
constexpr std::array<std::string_view, 4> kDNSModeTexts{"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferTexts{"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts{"blacklist", "whitelist", "rule"};
constexpr std::string_view kInvalidMode = "invalid mode";
}  // namespace

std::string_view String(DNSMode m) { return detail::EnumText(m, kDNSModeTexts, "unknown"); }

Error UnmarshalText(DNSMode& out, std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  // The hosts mode is the routing core's own: only the first three are configurable.
  const std::array<std::string_view, 3> configurable{kDNSModeTexts[0], kDNSModeTexts[1], kDNSModeTexts[2]};
  // The shortened list keeps the same indexes, so "Redir-Host" is found at 2 and becomes kMapping,
  // while "hosts" finds nothing.
  auto mode = detail::EnumFind<DNSMode>(lower, configurable);
  if (!mode) return Error::New(std::string(kInvalidMode));
  out = *mode;
  return {};
}

std::string_view String(DNSPrefer p) { return detail::EnumText(p, kDNSPreferTexts, "dual"); }

Error UnmarshalText(DNSPrefer& out, std::string_view text) {
  out = detail::EnumFind<DNSPrefer>(ToLowerASCII(text), kDNSPreferTexts).value_or(DNSPrefer::kDual);
  return {};
}

std::string_view String(FilterMode m) { return detail::EnumText(m, kFilterModeTexts, "unknown"); }

Error UnmarshalText(FilterMode& out, std::string_view text) {
  auto mode = detail::EnumFind<FilterMode>(ToLowerASCII(text), kFilterModeTexts);
  if (!mode) return Error::New(std::string(kInvalidMode));
  out = *mode;
  return {};
}

}  // namespace ferrox::constant
