// /proxies and /group: every proxy with its delay history, delay tests, and the members of groups.
#include <charconv>
#include <limits>

#include "adapter/outboundgroup/group_base.hpp"
#include "common/url/url.hpp"
#include "common/utils/ranges.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "context/context.hpp"
#include "hub/hub.hpp"
#include "hub/route/proxy_routes.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route {

// The extern declaration in proxy_routes.hpp gives this constant external linkage; a
// namespace-scope const would otherwise be local to its source file.
const HTTPError ErrDelayTest{"An error occurred in the delay test"};

namespace {

using Ranges = common::utils::IntRanges<uint16_t>;

// A decimal integer within [lo, hi]; an optional sign, nothing else.
template <typename T>
std::optional<T> ParseBounded(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All of the text must be used up and fit T: "500ms" stops early and fails, and "40000" fails
  // for int16_t but passes for int32_t. Empty text, as from an absent query value, fails too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The query values of a delay test; `T` bounds the timeout.
template <typename T>
struct DelayQuery {
  // Passed on to the test as it came; no check is made here.
  std::string url;
  T timeout{};
  Ranges expected;

  // Gives nullopt when the timeout or the expected ranges do not parse, which the callers answer
  // with 400. The timeout is required, since a missing one reads as "" and does not parse.
  static std::optional<DelayQuery> From(const RouteRequest& r) {
    DelayQuery q;
    q.url = r.Query("url");
    auto timeout = ParseBounded<T>(r.Query("timeout"));
    if (!timeout) return std::nullopt;
    q.timeout = *timeout;
    auto expected = common::utils::NewUnsignedRanges<uint16_t>(r.Query("expected"));
    if (!expected) return std::nullopt;
    q.expected = std::move(*expected);
    return q;
  }
};

constant::ProxyPtr FindProxy(const tunnel::Tunnel& t, const RouteRequest& r) {
  // Covers the proxies of providers as well as the configured ones. The table is a local, and the
  // pointer returned from it keeps the proxy alive once the table is gone.
  const tunnel::ProxyTable proxies = t.ProxiesWithProviders();
  auto it = proxies.find(EscapedParam(r, "name"));
  return it == proxies.end() ? nullptr : it->second;
}

// Without a cache nothing is stored, and the choice then holds only in the running group.
void StoreSelected(const std::string& group, const std::string& member) {
  if (auto cache = component::profile::cachefile::Cache()) cache->SetSelected(group, member);
}

// url-test and fallback groups: the fixed choice is cleared; false for anything else.
bool Unfix(const constant::ProxyPtr& proxy) {
  auto selectable = FindSelectable(proxy);
  // A selector also has a selectable side, but its choice is what it works by and not an override,
  // so it is refused here and left untouched.
  if (!selectable || proxy->Type() == constant::AdapterType::kSelector) return false;
  // The choice is cleared in the group and in the cache together, so that the two do not disagree.
  selectable->ForceSet("");
  StoreSelected(proxy->Name(), "");
  return true;
}

Task<void> GetProxies(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  const tunnel::ProxyTable proxies = t->ProxiesWithProviders();
  common::json::Writer j;
  j.BeginObject().Key("proxies").BeginObject();
  for (const auto& [name, proxy] : proxies) {
    j.Key(name);
    // A proxy that fails to marshal becomes null, because its key is already written and needs a
    // value.
    if (auto js = proxy->MarshalJSON()) j.Raw(*js);
    else j.Null();
  }
  j.EndObject().EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

Task<void> GetProxy(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  WriteProxy(w, FindProxy(*t, r));
  co_return;
}

Task<void> GetProxyDelay(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  co_await ProxyDelay(r, w, FindProxy(*t, r));
}

// Checks run from the path to the body to the proxy's kind: 404 for an unknown name, then 400 for
// a bad body, for a proxy that is not selectable, or for a member the group refuses.
Task<void> UpdateProxy(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  constant::ProxyPtr proxy = FindProxy(*t, r);
  if (!proxy) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  auto body = DecodeObject(r.http.body);
  const boost::json::value* name = body ? body->if_contains("name") : nullptr;
  // A missing or null "name" passes and becomes an empty member, leaving the verdict to Set;
  // {"name": 3} is a 400.
  if (!body || (name && !name->is_string() && !name->is_null())) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  const std::string member = name && name->is_string() ? std::string(name->as_string()) : std::string();
  auto selectable = FindSelectable(proxy);
  if (!selectable) {
    WriteError(w, 400, NewError("Must be a Selector"));
    co_return;
  }
  if (Error err = co_await selectable->Set(member)) {
    WriteError(w, 400, NewError(fmt::format("Selector update error: {}", err.Message())));
    co_return;
  }
  // Stored only after Set succeeded, so a refused member never reaches the cache. The key is the
  // proxy's own name, not the text of the path.
  StoreSelected(proxy->Name(), member);
  NoContent(w);
}

Task<void> UnfixedProxy(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  constant::ProxyPtr proxy = FindProxy(*t, r);
  if (!proxy) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  // The proxy exists at this point, so a refusal means it has no fixed choice to clear, as with a
  // selector: 400 rather than 404.
  if (!Unfix(proxy)) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  NoContent(w);
}

Task<void> GetGroups(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  // Reads the plain proxy table, without the proxies that providers supply.
  auto table = t->Proxies();
  common::json::Writer j;
  j.BeginObject().Key("proxies").BeginArray();
  for (const auto& [name, proxy] : *table) {
    if (!adapter::outboundgroup::GroupOf(proxy)) continue;
    // An array has no keys waiting for a value, so a group that fails to marshal is simply left
    // out, unlike in GetProxies.
    if (auto js = proxy->MarshalJSON()) j.Raw(*js);
  }
  j.EndArray().EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

Task<void> GetGroup(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  constant::ProxyPtr proxy = FindProxy(*t, r);
  // An existing proxy that is not a group is passed as nullptr and so answers 404, just like an
  // unknown name.
  WriteProxy(w, adapter::outboundgroup::GroupOf(proxy) ? proxy : nullptr);
  co_return;
}

Task<void> GetGroupDelay(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  constant::ProxyPtr proxy = FindProxy(*t, r);
  auto group = adapter::outboundgroup::GroupOf(proxy);
  if (!group) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  (void)Unfix(proxy);
  // The timeout is 32 bits wide here, so a group test may be given more than the 32767 ms that is
  // the limit for a single proxy.
  auto q = DelayQuery<int32_t>::From(r);
  if (!q) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  // Built on the background context, not on the request, so the timeout is the only limit set
  // here. One deadline covers the whole group.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(q->timeout));
  adapter::outboundgroup::GroupDelays delays = co_await group->URLTest(ctx, q->url, q->expected);
  cancel();
  if (delays.Err) {
    WriteError(w, 504, NewError(delays.Err.Message()));
    co_return;
  }
  WriteJSON(w, 200, delays.Delays);
}

}  // namespace

// Routing leaves segments encoded, so "a%2Fb" arrives as one segment and becomes the name "a/b"
// only here. Text that is not valid encoding is kept as sent, so the lookup simply uses it
// literally.
std::string EscapedParam(const RouteRequest& r, std::string_view name) {
  std::string_view raw = r.Param(name);
  auto decoded = common::url::PathUnescape(raw);
  return decoded ? *decoded : std::string(raw);
}

void WriteProxy(ResponseWriter& w, const constant::ProxyPtr& proxy) {
  if (!proxy) {
    WriteError(w, 404, ErrNotFound);
    return;
  }
  auto js = proxy->MarshalJSON();
  if (!js) {
    WriteError(w, 500, NewError(js.error().Message()));
    return;
  }
  WriteJSONText(w, 200, *js);
}

// The proxy is taken by value so that the coroutine's frame owns it while the test is awaited. The
// answers are 404 for no proxy, 400 for a bad query, 504 for a timeout and 503 for a failed test.
Task<void> ProxyDelay(RouteRequest& r, ResponseWriter& w, constant::ProxyPtr proxy) {
  if (!proxy) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  // int16_t caps the timeout at 32767 ms; a larger number does not parse and gets a 400.
  auto q = DelayQuery<int16_t>::From(r);
  if (!q) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  // A fresh scope: the test runs to its limit even when the client goes away.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(q->timeout));
  Result<uint16_t> delay = co_await proxy->URLTest(ctx, q->url, q->expected);
  // Read before cancel(), which ends the context itself; afterwards its state would no longer tell
  // reliably how the test ended.
  const bool timed_out = ctx->Err().Is(Error::DeadlineExceeded());
  cancel();
  // The deadline is looked at first, so a test that ran out of time is a 504 whatever it returned.
  // Otherwise a delay of 0 counts as a failure, the same as an error.
  if (timed_out) {
    WriteError(w, 504, ErrRequestTimeout);
  } else if (!delay || *delay == 0) {
    WriteError(w, 503, ErrDelayTest);
  } else {
    common::json::Writer j;
    j.BeginObject().Member("delay", static_cast<int64_t>(*delay)).EndObject();
    WriteJSONText(w, 200, j.str());
  }
}

// PUT and DELETE on "/{name}" are a pair: the first sets a group's choice, the second clears a
// fixed one.
RouterPtr ProxyRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetProxies));
  r->Get("/{name}", WithTunnel(t, GetProxy));
  r->Get("/{name}/delay", WithTunnel(t, GetProxyDelay));
  r->Put("/{name}", WithTunnel(t, UpdateProxy));
  r->Delete("/{name}", WithTunnel(t, UnfixedProxy));
  return r;
}

// Groups are only read and tested here; changing a choice goes through the proxy routes, and PUT
// on "/{name}" gets a 405.
RouterPtr GroupRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetGroups));
  r->Get("/{name}", WithTunnel(t, GetGroup));
  r->Get("/{name}/delay", WithTunnel(t, GetGroupDelay));
  return r;
}

}  // namespace ferrox::hub::route
