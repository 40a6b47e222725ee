// ParseProxy: one proxy entry of the configuration (or of a provider) into a ready Proxy. The
// "type" picks the option record and constructor from one table; types whose adapters this build
// does not have are refused like unknown ones.
#pragma once

#include <functional>
#include <string>

#include "adapter/adapter.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter {

struct proxyOption {
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

// Marks the proxy as delivered by that provider (its ProxyInfo and its connections' provider chain).
ProxyOption WithProviderName(std::string name);

// Errors, in the order of the steps: "missing type", "unsupport proxy type: <type>", the
// decoder's error for the entry, the constructor's error, and for "smux" its decoder's error or,
// when it is enabled, a refusal (the multiplexer is not in this build).
Result<std::shared_ptr<Proxy>> ParseProxy(const common::yaml::Value& mapping, const std::vector<ProxyOption>& options = {});

}  // namespace ferrox::adapter
