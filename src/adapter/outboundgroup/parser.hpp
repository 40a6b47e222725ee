// ParseProxyGroup: one entry of "proxy-groups" into a group. It decodes the entry, expands the
// include-all options, resolves member and provider names, gives a group with literal "proxies" a
// compatible provider of its own (added to the provider table) and calls the kind's constructor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapter/outboundgroup/group_base.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter::outboundgroup {

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

// The sentinel the type errors wrap ("unsupported type").
const Error& ErrUnsupportedType();

// `all_proxies` and `all_providers`: the configured proxy and provider names, sorted by name.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::yaml::Value& entry, const ProxyTable& proxy_map,
                                                  ProviderTable& provider_map,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers);

}  // namespace ferrox::adapter::outboundgroup
