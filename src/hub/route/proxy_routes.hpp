// What the proxy, group and provider routes share: path values, name lookups and the single-proxy
// answers (one proxy's JSON and its delay test), which the provider routes serve for provider
// proxies too.
#pragma once

#include <string>

#include "constant/adapters.hpp"
#include "hub/route/router.hpp"

namespace ferrox::hub::route {

extern const HTTPError ErrDelayTest;  // "An error occurred in the delay test", 503

// The path value `name`, percent-decoded as a path segment; a value that does not decode is used
// as it is.
std::string EscapedParam(const RouteRequest& r, std::string_view name);

// Answers the proxy's own JSON; 404 for a null proxy (none of that name).
void WriteProxy(ResponseWriter& w, const constant::ProxyPtr& proxy);
// The delay test of one proxy from the query values `url`, `timeout` and `expected`; 404 for a
// null proxy.
Task<void> ProxyDelay(RouteRequest& r, ResponseWriter& w, constant::ProxyPtr proxy);

}  // namespace ferrox::hub::route
