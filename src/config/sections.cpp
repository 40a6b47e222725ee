// The TUN, user and sniffer sections.
#include <fmt/format.h>

#include "base/text.hpp"
#include "common/utils/ranges.hpp"
#include "config/parse_stages.hpp"
#include "log/log.hpp"

namespace ferrox::config {

void ParseTun(const RawTun& raw, const DNS& dns, General& general) {
  static const Prefix kDefaultRange = Prefix::Parse("198.18.0.1/16").value();
  const Prefix& range = dns.FakeIPRange ? *dns.FakeIPRange : kDefaultRange;
  general.Tun.Options = raw;
  // The device takes the range's first address as written (not masked) on a /30.
  general.Tun.Inet4Address = {Prefix(range.Addr(), 30)};
}

std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<AuthUser> users;
  for (const std::string& entry : entries) {
    // Only the first colon separates, so a password may contain more: "user:a:b" gives "user" and
    // "a:b".
    size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
  }
  return users;
}

namespace {

using component::sniffer::Type;

constexpr Type kSnifferTypes[] = {Type::kTLS, Type::kHTTP, Type::kQUIC};

// The name is upper-cased before it is compared, so String must yield upper-case names for a
// match. The error quotes the name as the user wrote it.
Result<Type> SnifferType(const std::string& name) {
  const std::string upper = ToUpperASCII(name);
  for (Type t : kSnifferTypes) {
    if (upper == String(t)) return t;
  }
  return Error::Format("not find the sniffer[{}]", name);
}

}  // namespace

// Names and ports are checked even when the section is disabled, so a bad entry still fails.
Result<component::sniffer::Config> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers) {
  component::sniffer::Config cfg;
  cfg.Enable = raw.Enable;
  cfg.ForceDnsMapping = raw.ForceDnsMapping;
  cfg.ParsePureIp = raw.ParsePureIp;

  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = TRY(common::utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports.value_or(std::vector<std::string>{})));
      Type type = TRY(SnifferType(name));
      // A later entry overwrites an earlier one of the same type. "TLS" sorts before "tls", so
      // with both present the settings under "tls" win.
      cfg.Sniffers[type] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(ports)};
    }
  } else {
    if (raw.Enable && raw.Sniffing && !raw.Sniffing->empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = TRY(common::utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports));
    if (raw.Sniffing) {
      for (const std::string& name : *raw.Sniffing) {
        Type type = TRY(SnifferType(name));
        // The ports are copied, not moved, because the next name needs them too.
        cfg.Sniffers[type] = {raw.OverrideDest, ports};
      }
    }
  }

  // Puts the key's name in front of the message and passes the original error along.
  auto wrap = [](std::string_view what, const Error& e) {
    return Error::WrapText(fmt::format("error in {}, error:{}", what, e.Message()), e);
  };
  // Stands in for an absent list, so an omitted key and an empty one are parsed alike.
  const std::vector<std::string> kNone;
  auto force = ParseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", providers);
  if (!force) return wrap("force-domain", force.error());
  cfg.ForceDomain = std::move(*force);
  auto src = ParseIPCIDR(raw.SkipSrcAddress.value_or(kNone), "sniffer.skip-src-address", providers);
  if (!src) return wrap("skip-src-address", src.error());
  cfg.SkipSrcAddress = std::move(*src);
  auto dst = ParseIPCIDR(raw.SkipDstAddress.value_or(kNone), "sniffer.skip-dst-address", providers);
  if (!dst) return wrap("skip-dst-address", dst.error());
  cfg.SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", providers);
  if (!skip) return wrap("skip-domain", skip.error());
  cfg.SkipDomain = std::move(*skip);
  return cfg;
}

}  // namespace ferrox::config
