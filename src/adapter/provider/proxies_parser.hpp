// The provider list parser: turns a provider's content (a YAML document with a "proxies" list, or
// a share-link subscription body) into its proxies, selected by the provider's filter,
// exclude-filter and exclude-type, stamped with its dialer proxy, rewritten by its override block
// and built through ParseProxy marked with the provider's name.
//
// A parser keeps no state between calls and only reads what it captured: any number of tasks may
// call one at once.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/structure/structure.hpp"
#include "common/yaml/value.hpp"
#include "constant/adapters.hpp"
#include "rules/regexp.hpp"

namespace ferrox::adapter::provider {

// A pattern compiled while the provider entry is decoded.
struct CompiledPattern {
  rules::RegexpPtr re;
  Status UnmarshalText(std::string_view text);
};
constexpr std::string_view TypeNameOf(const CompiledPattern*) { return "Regexp"; }

// One "proxy-name" rewrite: every match of the pattern in the name becomes the target, whose group
// references are expanded.
struct overrideProxyNameSchema {
  CompiledPattern Pattern;
  std::string Target;
  FERROX_FIELDS(overrideProxyNameSchema,
      FERROX_FIELD(Pattern, R"(provider:"pattern")"),
      FERROX_FIELD(Target, R"(provider:"target")"))
};

// The "override" block of a provider; an absent key leaves the entries alone.
struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UoT;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  FERROX_FIELDS(overrideSchema,
      FERROX_FIELD(TFO, R"(provider:"tfo,omitempty")"),
      FERROX_FIELD(MPTCP, R"(provider:"mptcp,omitempty")"),
      FERROX_FIELD(UDP, R"(provider:"udp,omitempty")"),
      FERROX_FIELD(UoT, R"(provider:"udp-over-tcp,omitempty")"),
      FERROX_FIELD(Up, R"(provider:"up,omitempty")"),
      FERROX_FIELD(Down, R"(provider:"down,omitempty")"),
      FERROX_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
      FERROX_FIELD(SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")"),
      FERROX_FIELD(Interface, R"(provider:"interface-name,omitempty")"),
      FERROX_FIELD(RoutingMark, R"(provider:"routing-mark,omitempty")"),
      FERROX_FIELD(IPVersion, R"(provider:"ip-version,omitempty")"),
      FERROX_FIELD(ProxyName, R"(provider:"proxy-name,omitempty")"),
      FERROX_FIELD(AdditionalPrefix, R"(provider:"additional-prefix,omitempty")"),
      FERROX_FIELD(AdditionalSuffix, R"(provider:"additional-suffix,omitempty")"))

  // Writes the present keys into the entry map, then rewrites its "name".
  Status Apply(common::yaml::Value& mapping) const;
};

using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t>)>;

// Errors: "invalid excludeFilter regex: …", "invalid filter regex: …".
Result<ProxiesParser> NewProxiesParser(std::string name, std::string_view filter, std::string_view exclude_filter,
                                       std::string_view exclude_type, std::string dialer_proxy,
                                       overrideSchema override);

}  // namespace ferrox::adapter::provider
