// /providers/proxies and /providers/rules: the provider tables, updates now, health checks, and the
// proxies of one provider.
#include "hub/route/proxy_routes.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route {
namespace {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;

// The returned pointer shares ownership, so the provider stays usable after the local table is
// released. A name the table does not hold gives nullptr, which the callers turn into a 404.
ProxyProviderPtr FindProvider(const tunnel::Tunnel& t, const RouteRequest& r) {
  auto table = t.ProxyProviders();
  auto it = table->find(EscapedParam(r, "providerName"));
  return it == table->end() ? nullptr : it->second;
}

// The first proxy of the path's provider bearing the path's name; nullptr when either is missing.
constant::ProxyPtr FindProviderProxy(const tunnel::Tunnel& t, const RouteRequest& r) {
  // The provider lookup decodes its own path value, and the proxy's name is decoded separately
  // below, so both are compared in their plain form.
  ProxyProviderPtr provider = FindProvider(t, r);
  if (!provider) return nullptr;
  const std::string name = EscapedParam(r, "name");
  for (const auto& proxy : provider->Proxies()) {
    if (proxy->Name() == name) return proxy;
  }
  return nullptr;
}

// One template serves both the proxy and the rule provider tables, since it needs only a name and
// a MarshalJSON from each entry.
template <typename Table>
void WriteProviders(ResponseWriter& w, const Table& table) {
  common::json::Writer j;
  j.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, provider] : table) {  // std::map: byte order of the names
    j.Key(name);
    if (auto js = provider->MarshalJSON()) {
      j.Raw(*js);
    } else {
      // The key is already written, so a value has to follow. One provider that fails to marshal
      // shows as null and the rest of the list still goes out, whereas GetProvider answers 500 for
      // the same failure.
      j.Null();
    }
  }
  j.EndObject().EndObject();
  WriteJSONText(w, 200, j.str());
}

Task<void> GetProviders(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  // The pointer returned by ProxyProviders lives until the end of this full expression, which
  // keeps the table alive while it is written.
  WriteProviders(w, *t->ProxyProviders());
  co_return;
}

Task<void> GetProvider(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  ProxyProviderPtr provider = FindProvider(*t, r);
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  auto js = provider->MarshalJSON();
  if (!js) {
    WriteError(w, 500, NewError(js.error().Message()));
    co_return;
  }
  WriteJSONText(w, 200, *js);
}

// Updates a proxy or rule provider now: 404 for none, 503 with the update's error.
Task<void> UpdateNow(ResponseWriter& w, std::shared_ptr<constant::provider::Provider> provider) {
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  // The provider is a by-value parameter, so this coroutine's frame keeps it alive during the
  // update even if the table drops it meanwhile.
  if (Error err = co_await provider->Update()) {
    WriteError(w, 503, NewError(err.Message()));
    co_return;
  }
  NoContent(w);
}

// Not a coroutine: the lookup happens at the call, and the task handed back is UpdateNow's own,
// which holds the provider itself.
Task<void> UpdateProvider(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  return UpdateNow(w, FindProvider(*t, r));
}

Task<void> HealthCheckProvider(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  ProxyProviderPtr provider = FindProvider(*t, r);
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  // Waits for the check to finish. It yields no result to report, so the 204 says that the check
  // ran, not that the proxies passed.
  co_await provider->HealthCheck();
  NoContent(w);
}

Task<void> GetProviderProxy(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  WriteProxy(w, FindProviderProxy(*t, r));
  co_return;
}

// A missing provider and a missing proxy both reach ProxyDelay as nullptr and get the same 404.
Task<void> HealthCheckProviderProxy(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  co_await ProxyDelay(r, w, FindProviderProxy(*t, r));
}

Task<void> GetRuleProviders(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  WriteProviders(w, t->RuleProviders());
  co_return;
}

Task<void> UpdateRuleProvider(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  return UpdateNow(w, t->FindRuleProvider(EscapedParam(r, "name")));
}

}  // namespace

// The patterns differ by segment count except "/{providerName}/healthcheck" and
// "/{providerName}/{name}", where the router's first-match rule makes the order of registration
// matter.
RouterPtr ProxyProviderRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetProviders));
  r->Get("/{providerName}", WithTunnel(t, GetProvider));
  r->Put("/{providerName}", WithTunnel(t, UpdateProvider));
  // Registered before the proxy routes: the fixed segment wins over a proxy named "healthcheck".
  r->Get("/{providerName}/healthcheck", WithTunnel(t, HealthCheckProvider));
  r->Get("/{providerName}/{name}", WithTunnel(t, GetProviderProxy));
  r->Get("/{providerName}/{name}/healthcheck", WithTunnel(t, HealthCheckProviderProxy));
  return r;
}

// A single rule provider can only be updated: GET on "/{name}" matches the path but not the
// method, and so answers 405.
RouterPtr RuleProviderRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetRuleProviders));
  r->Put("/{name}", WithTunnel(t, UpdateRuleProvider));
  return r;
}

}  // namespace ferrox::hub::route
