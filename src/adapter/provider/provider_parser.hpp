// ParseProxyProvider: one entry of "proxy-providers" into a provider (file, http or inline), with
// its health check and its list parser.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapter/provider/provider.hpp"
#include "common/structure/structure.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter::provider {

// The "health-check" block.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;          // seconds; 300 when enabled and 0
  int TestTimeout = 5000;    // milliseconds
  bool Lazy = true;
  std::string ExpectedStatus;
  FERROX_FIELDS(healthCheckSchema,
      FERROX_FIELD(Enable, R"(provider:"enable")"),
      FERROX_FIELD(URL, R"(provider:"url,omitempty")"),
      FERROX_FIELD(Interval, R"(provider:"interval,omitempty")"),
      FERROX_FIELD(TestTimeout, R"(provider:"timeout,omitempty")"),
      FERROX_FIELD(Lazy, R"(provider:"lazy,omitempty")"),
      FERROX_FIELD(ExpectedStatus, R"(provider:"expected-status,omitempty")"))
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;  // seconds
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  common::yaml::Value Payload;
  healthCheckSchema HealthCheck;
  overrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  FERROX_FIELDS(proxyProviderSchema,
      FERROX_FIELD(Type, R"(provider:"type")"),
      FERROX_FIELD(Path, R"(provider:"path,omitempty")"),
      FERROX_FIELD(URL, R"(provider:"url,omitempty")"),
      FERROX_FIELD(Proxy, R"(provider:"proxy,omitempty")"),
      FERROX_FIELD(Interval, R"(provider:"interval,omitempty")"),
      FERROX_FIELD(Filter, R"(provider:"filter,omitempty")"),
      FERROX_FIELD(ExcludeFilter, R"(provider:"exclude-filter,omitempty")"),
      FERROX_FIELD(ExcludeType, R"(provider:"exclude-type,omitempty")"),
      FERROX_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
      FERROX_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
      FERROX_FIELD(Payload, R"(provider:"payload,omitempty")"),
      FERROX_FIELD(HealthCheck, R"(provider:"health-check,omitempty")"),
      FERROX_FIELD(Override, R"(provider:"override,omitempty")"),
      FERROX_FIELD(Header, R"(provider:"header,omitempty")"))
};

// Request timeout of an HTTP provider's downloads.
inline constexpr Duration kProviderHTTPTimeout = std::chrono::seconds(20);

// Errors: the decoder's, the expected-status parser's, the list parser's, the not-safe-path error,
// "unsupport vehicle type: <type>", and a payload that yields no proxy.
Result<BaseProviderPtr> ParseProxyProvider(const std::string& name, const common::yaml::Value& mapping);

}  // namespace ferrox::adapter::provider
