/*
 * Runs URL tests through a wrapped adapter and keeps their outcome as health state, overall and
 * per test URL. URLTest dials the target named by the URL, times a HEAD request and passes the
 * result to RecordResult, which calls the delay hook and then updates the alive flags and
 * histories that the query methods and MarshalJSON read. The flags are atomics and the histories
 * are queues, so tests and readers can overlap without one lock over the whole state. The hook and
 * the client factory are process-wide, guarded by one mutex, and should be set before the tests
 * that are to use them.
 */
#include "adapter/adapter.hpp"

#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/json/writer.hpp"
#include "constant/settings.hpp"
#include "log/log.hpp"

namespace ferrox::adapter {


namespace {

std::mutex g_hooks_mu;
DelayHookFn g_delay_hook;
URLTestClientFactory g_client_factory = NewHTTPURLTestClient;

// Hands out a copy, so the hook runs after the mutex is released and may itself call SetDelayHook
// without deadlock.
DelayHookFn DelayHook() {
  std::lock_guard lock(g_hooks_mu);
  return g_delay_hook;
}

URLTestClientFactory ClientFactory() {
  std::lock_guard lock(g_hooks_mu);
  return g_client_factory;
}

constexpr std::string_view kHTTPReliabilityHint =
    "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. Due "
    "to some proxy providers hijacking test addresses and not being compatible with repeated HEAD requests, using "
    "HTTP may result in failed tests.";

// The destination of a test URL: its port, else 80 for http and 443 for https.
Result<constant::MetadataPtr> URLToMetadata(const std::string& url) {
  // Only the scheme, host and port matter here; the path plays no part in the dial and is left to
  // the HTTP client, which gets the full URL.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::Format("parse {}: {}", Quote(url), parsed.error().message());
  uint16_t port = 0;  // also for a port that is empty or out of range
  if (parsed->has_port()) {
    port = parsed->port_number();
  } else if (parsed->scheme() == "http") {
    port = 80;
  } else if (parsed->scheme() == "https") {
    port = 443;
  } else {
    // Any other scheme fails only when the URL names no port, since an explicit port is taken
    // first.
    return Error::Format("{} scheme not Support", url);
  }
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                          : std::string(parsed->host_address());
  auto m = std::make_shared<constant::Metadata>();
  m->SetDestination(common::net::Destination::FromHost(host, port));
  return m;
}

// Clamping comes before the narrowing cast, which would otherwise wrap: 70000 ms becomes 65535,
// not 4464.
uint16_t Milliseconds(Duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 0, kMaxDelay));
}

// A JSON value with every object's keys in byte order, as the API shows all maps.
void WriteSorted(common::json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteSorted(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object: {
      // The map borrows keys and values from the object being written, which outlives it, so
      // nothing is copied to sort. Recursion applies the same order at every depth, while arrays
      // keep their own order.
      std::map<std::string_view, const boost::json::value*> sorted;
      for (const auto& kv : v.get_object()) sorted[kv.key()] = &kv.value();
      w.BeginObject();
      for (const auto& [k, e] : sorted) {
        w.Key(k);
        WriteSorted(w, *e);
      }
      w.EndObject();
      break;
    }
  }
}

template <typename T>
std::string JSONOf(const T& v) {
  common::json::Writer w;
  w.Value(v);
  return w.Take();
}

}  // namespace

// A test that has already copied the previous hook still calls that one; later tests see the new
// one.
void SetDelayHook(DelayHookFn hook) {
  std::lock_guard lock(g_hooks_mu);
  g_delay_hook = std::move(hook);
}

void SetURLTestClientFactory(URLTestClientFactory factory) {
  std::lock_guard lock(g_hooks_mu);
  g_client_factory = std::move(factory);
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

// A URL that was never tested has no state of its own, so the overall flag answers for it.
bool Proxy::AliveForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  return ok ? state->alive.load(std::memory_order_acquire) : Alive();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

// The flag and the history of a URL are read one after the other, so a test that finishes in
// between can show its new flag beside the older history. Returning true keeps the iteration
// going.
std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&out](const std::string& url, const StatePtr& state) {
    out[url] = constant::ProxyState{state->alive.load(std::memory_order_acquire), state->history.Copy()};
    return true;
  });
  return out;
}

// Unlike AliveForTestUrl, this does not fall back to the overall state: an untested URL reports
// kMaxDelay, the same as a dead one.
uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  if (!ok || !state->alive.load(std::memory_order_acquire)) return kMaxDelay;
  const uint16_t last = state->history.Last().Delay;
  // RecordResult stores the alive flag before the delay, so a live state can briefly still end in
  // a failed test's 0. Returned as it is, that would look like the fastest proxy.
  return last == 0 ? kMaxDelay : last;
}

// The new result goes in before the old one leaves, so a full history holds eleven entries for a
// moment.
void Proxy::Record(common::queue::Queue<constant::DelayHistory>& q, constant::DelayHistory h) {
  q.Put(std::move(h));
  if (q.Len() > kMaxHistory) q.Pop();
}

// Here ok means the exchange worked and satisfied means the status was an expected one. With a 404
// after 80 ms where 200 is expected, the overall state is alive with 80, while the URL's state is
// dead with 0. The hook gets 80 and runs first, so it still sees the earlier state.
void Proxy::RecordResult(const std::string& url, uint16_t delay, bool ok, bool satisfied) {
  if (auto hook = DelayHook()) hook(url, Name(), delay);
  const Time now = GetClock().Now().Local();
  const uint16_t main_delay = ok ? delay : 0;
  alive_.store(ok, std::memory_order_release);
  Record(history_, constant::DelayHistory{now, main_delay});

  // The exact URL text is the key, so two spellings of one address keep separate histories.
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
  state->alive.store(ok && satisfied, std::memory_order_release);
  Record(state->history, constant::DelayHistory{now, satisfied ? main_delay : uint16_t{0}});
}

// The task holds expected by reference across its suspensions, so the caller must keep the ranges
// alive until it finishes.
Task<Result<uint16_t>> Proxy::URLTest(context::ContextPtr ctx, std::string url,
                                      const common::utils::IntRanges<uint16_t>& expected) {
  // "unified-delay": measure only a second request on the open connection.
  const bool unified = constant::CurrentSettings()->unified_delay;
  Error err;
  uint16_t delay = 0;
  bool satisfied = false;
  // The body runs in its own scope so that the connection and the client are gone before the
  // result is recorded.
  err = co_await [&]() -> Task<Error> {
    CO_TRY(auto metadata, URLToMetadata(url));
    // The clock starts before the dial, so a plain test counts connection setup as well as the
    // request.
    Duration start = GetClock().Monotonic();
    CO_TRY(constant::ConnPtr conn, co_await adapter_->DialContext(ctx, metadata));
    auto factory = ClientFactory();
    if (!factory) {
      conn->Close();
      co_return Error::New("no HTTP client for URL tests");
    }
    auto client = factory(conn, url);
    auto status = co_await client->Head(ctx);
    if (!status) {
      client.reset();
      conn->Close();
      co_return status.error();
    }
    // Only a successful second request moves the start time and replaces the status. If it fails,
    // the test still succeeds on the first response.
    if (unified) {
      const Duration second_start = GetClock().Monotonic();
      auto second = co_await client->Head(ctx);
      if (second) {
        status = second;
        start = second_start;
      } else if (url.starts_with("http://")) {
        log::Errorln("{} failed to get the second response from {}: {}", Name(), url, second.error());
        log::Warnln("{}", kHTTPReliabilityHint);
      }
    }
    // The bounds are checked before the cast, or a status of 65736 would wrap to 200 and pass.
    satisfied = *status >= 0 && *status <= 0xFFFF && expected.Check(static_cast<uint16_t>(*status));
    delay = Milliseconds(GetClock().Monotonic() - start);
    // The client works on the connection, so it is destroyed before the connection is closed; the
    // error path above keeps the same order.
    client.reset();
    conn->Close();
    co_return Error{};
  }();
  if (err) delay = 0;
  RecordResult(url, delay, !err, satisfied);
  if (err) co_return err;
  co_return delay;
}

// Each field is held as finished JSON text in a map, which sorts the top-level keys. The adapter's
// fields go in first, so the proxy's own win where names clash. If the adapter's text does not
// parse as an object, only the proxy's own fields are written.
Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner.error();
  std::map<std::string, std::string> fields;  // key to its JSON text
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*inner, ec);
  if (!ec && parsed.is_object()) {
    for (const auto& kv : parsed.get_object()) {
      common::json::Writer w;
      WriteSorted(w, kv.value());
      fields[std::string(kv.key())] = w.Take();
    }
  }
  const constant::ProxyInfo info = ProxyInfo();
  fields["history"] = JSONOf(DelayHistory());
  fields["extra"] = JSONOf(ExtraDelayHistories());
  fields["alive"] = JSONOf(Alive());
  fields["name"] = JSONOf(Name());
  fields["udp"] = JSONOf(SupportUDP());
  fields["uot"] = JSONOf(SupportUOT());
  fields["xudp"] = JSONOf(info.XUDP);
  fields["tfo"] = JSONOf(info.TFO);
  fields["mptcp"] = JSONOf(info.MPTCP);
  fields["smux"] = JSONOf(info.SMUX);
  fields["interface"] = JSONOf(info.Interface);
  fields["routing-mark"] = JSONOf(info.RoutingMark);
  fields["provider-name"] = JSONOf(info.ProviderName);
  fields["dialer-proxy"] = JSONOf(info.DialerProxy);
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

}  // namespace ferrox::adapter
