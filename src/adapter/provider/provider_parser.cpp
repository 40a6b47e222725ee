/*
 * Decodes one provider entry and builds its parts in dependency order: the health check and the
 * list parser come first because every provider kind takes both, then the type picks a vehicle.
 * File and http entries meet again at the end, where the vehicle goes into a proxy-set provider,
 * while an inline entry returns early without one. The first failing step ends the parse with its
 * error.
 */
#include "adapter/provider/provider_parser.hpp"

#include "component/resource/vehicle.hpp"
#include "constant/path.hpp"

namespace ferrox::adapter::provider {

namespace {

constexpr uint32_t kDefaultInterval = 300;  // seconds, when the check is enabled with 0

// Resolves before checking, so the path that is tested is the same one handed to the vehicle.
Result<std::string> SafePath(const std::string& path) {
  auto& paths = constant::path();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return paths.ErrNotSafePath(resolved);
  return resolved;
}

}  // namespace

Result<BaseProviderPtr> ParseProxyProvider(const std::string& name, const common::yaml::Value& mapping) {
  proxyProviderSchema schema;
  const common::structure::Decoder decoder(common::structure::DecoderOptions{"provider", /*WeakTypes=*/true});
  if (Status st = decoder.Decode(mapping, &schema); !st) return st.error();

  auto expected = common::utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return expected.error();
  const auto& hcs = schema.HealthCheck;
  uint32_t interval = 0;
  // A disabled check keeps interval 0 whatever was configured, and Initial starts no timer loop
  // for 0. Enabled with 0 gives 300, enabled with 60 gives 60, disabled with 60 gives 0.
  if (hcs.Enable) interval = hcs.Interval == 0 ? kDefaultInterval : static_cast<uint32_t>(hcs.Interval);
  auto hc = NewHealthCheck({}, hcs.URL, static_cast<uint32_t>(hcs.TestTimeout), interval, hcs.Lazy, *expected);

  auto parser = NewProxiesParser(name, schema.Filter, schema.ExcludeFilter, schema.ExcludeType, schema.DialerProxy,
                                 schema.Override);
  if (!parser) return parser.error();

  constant::provider::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return path.error();
    vehicle = component::resource::NewFileVehicle(*path);
  } else if (schema.Type == "http") {
    // Default used when no path is configured. It derives from the URL and not from the provider's
    // name.
    std::string path = constant::path().GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return safe.error();
      path = *safe;
    }
    vehicle = component::resource::NewHTTPVehicle(schema.URL, path, schema.Proxy, schema.Header,
                                                  kProviderHTTPTimeout, schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // The payload is parsed here, so a bad entry fails the configuration at once; schema.Interval
    // plays no part for this type.
    auto p = NewInlineProvider(name, schema.Payload, *parser, hc);
    if (!p) return p.error();
    return BaseProviderPtr(*p);
  } else {
    return Error::Format("unsupport vehicle type: {}", schema.Type);
  }
  // schema is a local, so the payload pointer is valid only during this call.
  auto p = NewProxySetProvider(name, std::chrono::seconds(schema.Interval), &schema.Payload, *parser,
                               std::move(vehicle), hc);
  if (!p) return p.error();
  return BaseProviderPtr(*p);
}

}  // namespace ferrox::adapter::provider
