// DNS over HTTPS (GET with the message in the URL) over HTTP/1.1, HTTP/2 and HTTP/3. The client is
// made lazily and replaced whenever an exchange fails for a reason other than its context, so that
// the next exchange starts on a fresh transport.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "adapter/proxy_table.hpp"
#include "base/clock.hpp"
#include "common/convert/base64.hpp"
#include "common/url/url.hpp"
#include "component/ca/config.hpp"
#include "component/http/client.hpp"
#include "component/tls/config.hpp"
#include "dns/doh3.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace {

namespace http = component::http;
using common::convert::Base64Alphabet;
using common::convert::Base64Encode;

constexpr std::string_view kH11 = "http/1.1";
constexpr std::string_view kH2 = "h2";
constexpr std::string_view kH3 = "h3";
constexpr Duration kRequestTimeout = std::chrono::seconds(5);
constexpr Duration kClientWaitLimit = std::chrono::seconds(30);
constexpr int kMaxRetries = 2;

// Text for logs and errors: a password becomes "xxxxx" in a copy only, so the stored URL keeps the
// real one for the Authorization header. A user name stays visible.
std::string Masked(const common::url::URL& u) {
  common::url::URL m = u;
  if (m.password) m.password = "xxxxx";
  return m.String();
}

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Tells a canceled or expired context from other failures. Exchange skips its final client
// replacement for the former, as they say nothing about the health of the transport.
bool IsContextError(const Error& e) {
  return e.IsKind(ErrorKind::kCanceled) || e.IsKind(ErrorKind::kDeadlineExceeded);
}

// The transport of one client: HTTP/3 alone, HTTP/1.1 and HTTP/2 alone, or both, where the first
// request races a QUIC handshake against a TLS one to choose.
struct DohTransport {
  http::ClientPtr h12;
  DoH3TransportPtr h3;
  // For the race.
  tunnel::DNSDialerPtr dialer;
  std::string hostport;
  std::string hostname;
  bool skip = false;
  component::tls::ConfigPtr probe_tls;
  enum Choice : int { kUndecided, kUseH3, kUseH12 };
  // Atomic because concurrent exchanges share one transport. The choice lasts as long as the
  // transport: a client built after a reset starts undecided and probes again.
  std::atomic<int> choice{kUndecided};

  Task<Result<http::Response>> Do(ContextPtr ctx, http::Request req, std::string addr) {
    if (h3 && h12 && choice.load() == kUndecided) {
      // The result reads backwards at first sight: an empty error selects HTTP/3, a set one is the
      // reason for HTTP/2.
      Error why = co_await ProbeH3(ctx, dialer, hostport, hostname, skip, probe_tls);
      if (why) {
        log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr, why);
      } else {
        log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr);
      }
      choice.store(why ? kUseH12 : kUseH3);
    }
    // With h3 alone no race is run and the choice stays undecided, so the test for a null h12 must
    // come first. With h12 alone the request falls through to the last line.
    if (h3 && (!h12 || choice.load() == kUseH3)) co_return co_await h3->Do(ctx, std::move(req));
    co_return co_await h12->Do(ctx, std::move(req));
  }
  void Close() {
    if (h12) {
      h12->CloseIdleConnections();
      h12->ForceClosePool();
    }
    if (h3) h3->Close();
  }
};
using DohTransportPtr = std::shared_ptr<DohTransport>;

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(common::url::URL url, std::vector<std::string> versions, tunnel::DNSDialerPtr dialer, bool skip)
      : url_(std::move(url)), httpVersions_(std::move(versions)), dialer_(std::move(dialer)), addr_(Masked(url_)),
        skipCertVerify_(skip) {}
  ~dnsOverHTTPS() override { Close(); }

  std::string Address() override { return addr_; }

  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override {
    const uint16_t id = msg.header.id;
    // A zero ID on the wire makes equal questions pack to the same URL. ExchangeHTTPS checks that
    // the reply carries zero too, and the caller's ID is put back afterwards.
    msg.header.id = 0;
    auto r = co_await Exchange(ctx, std::move(msg));
    if (r) r->header.id = id;
    co_return r;
  }

  void ResetConnection() override {
    // Dropping the pointer as well makes the next GetClient build a transport, and that exchange
    // then counts as one on a new client, which is not retried.
    std::lock_guard lock(clientMu_);
    CloseClient();
    client_.reset();
  }

  // Runs when the client is discarded; the reference to the HTTP client stays.
  void Close() {
    std::lock_guard lock(clientMu_);
    CloseClient();
  }

 private:
  // Sends once, then repeats on a rebuilt client, but only if the first attempt used a client that
  // already existed, whose connections may have gone stale. With kMaxRetries at 2, a reused client
  // that keeps timing out gives three requests in all; a new client gives one.
  Task<Result<Message>> Exchange(ContextPtr ctx, Message msg) {
    bool existed = false;
    auto c = GetClient(existed);
    if (!c) co_return Error::WrapText("failed to init http client: " + c.error().Message(), c.error());
    auto reply = co_await ExchangeHTTPS(ctx, *c, msg);
    for (int retries = 0; existed && !reply && IsRetryable(reply.error()) && retries < kMaxRetries; ++retries) {
      auto fresh = ResetClient(reply.error());
      if (!fresh) co_return Error::WrapText("failed to reset http client: " + fresh.error().Message(), fresh.error());
      reply = co_await ExchangeHTTPS(ctx, *fresh, msg);
    }
    if (!reply && !IsContextError(reply.error())) {
      // The failing client is replaced now, not at the next query. The outcome goes into the error
      // text: "resErr:<nil>" when the rebuild worked, otherwise its message.
      auto fresh = ResetClient(reply.error());
      const std::string res_err = fresh ? "<nil>" : fresh.error().Message();
      co_return Error::WrapText(fmt::format("{} (resErr:{})", reply.error().Message(), res_err), reply.error());
    }
    co_return reply;
  }

  static bool IsRetryable(const Error& e) { return e.IsTimeout(); }

  Result<DohTransportPtr> GetClient(bool& existed) {
    // Taken before the lock, so that the difference below measures the time spent waiting for
    // clientMu_. A caller that waited more than 30 seconds and still finds no client gives up
    // instead of building one.
    const Duration start = GetClock().Monotonic();
    std::lock_guard lock(clientMu_);
    if (client_) {
      existed = true;
      return client_;
    }
    const Duration waited = GetClock().Monotonic() - start;
    if (waited > kClientWaitLimit) {
      return Error::Format("timeout exceeded: {}", FormatDuration(waited));
    }
    log::Debugln("creating a new http client");
    auto c = CreateClient();
    // Only a success is stored; after a failure client_ stays null and the next exchange tries
    // again.
    if (c) client_ = *c;
    return c;
  }

  Result<DohTransportPtr> ResetClient(const Error& cause) {
    std::lock_guard lock(clientMu_);
    // The old transport is closed before its pointer is dropped. Exchanges still running on it
    // hold their own shared pointer, so the object outlives this reset even though its connections
    // are closed.
    CloseClient();
    log::Debugln("re-creating the http client due to {}", cause);
    client_.reset();
    auto c = CreateClient();
    if (c) client_ = *c;
    return c;
  }

  // Called with clientMu_ held.
  void CloseClient() {
    if (!client_) return;
    client_->Close();
  }

  // Called with clientMu_ held.
  Result<DohTransportPtr> CreateClient() {
    auto c = BuildTransport();
    if (!c) return Error::WrapText(fmt::format("[{}] initializing http transport: {}", addr_, c.error()), c.error());
    return c;
  }

  // Picks the transports from the scheme and version list. Scheme "http" gives h12 without TLS or
  // HTTP/2; {http/1.1, h2} gives h12 alone; adding h3 gives both and so a race in Do; {h3} alone
  // leaves h12 null.
  Result<DohTransportPtr> BuildTransport() {
    auto t = std::make_shared<DohTransport>();
    http::ClientOptions opt;
    // A local copy lets the callback capture the shared dialer and not this, so the HTTP client
    // holds no pointer back to its owner.
    auto dialer = dialer_;
    opt.dial = [dialer](const ContextPtr& ctx, const std::string& host, uint16_t port) {
      return dialer->DialContext(ctx, "tcp", common::net::JoinHostPort(host, std::to_string(port)));
    };
    opt.idle_timeout = std::chrono::minutes(5);
    opt.max_idle_per_host = 2;
    opt.max_conns_per_host = 2;
    if (url_.scheme == "http") {
      opt.http2 = false;
      t->h12 = http::Client::New(std::move(opt));
      return t;
    }
    auto config = std::make_shared<component::tls::Config>();
    config->insecure_skip_verify = skipCertVerify_;
    config->min_version = component::tls::kVersionTLS12;
    config->next_protos = httpVersions_;
    component::ca::Option ca;
    ca.TLSConfig = config;
    auto completed = component::ca::GetTLSConfig(ca);
    if (!completed) return completed.error();
    if (Has(httpVersions_, kH3)) {
      t->hostname = url_.Hostname();
      t->hostport = url_.Port().empty() ? common::net::JoinHostPort(t->hostname, "443") : url_.host;
      t->dialer = dialer_;
      t->skip = skipCertVerify_;
      t->probe_tls = *completed;
      t->h3 = NewDoH3Transport(dialer_, t->hostport, t->hostname, skipCertVerify_);
    }
    if (!Has(httpVersions_, kH11) && !Has(httpVersions_, kH2)) {
      if (t->h3) return t;
      return Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    opt.tls = *completed;
    opt.http2 = Has(httpVersions_, kH2);
    t->h12 = http::Client::New(std::move(opt));
    return t;
  }

  Task<Result<Message>> ExchangeHTTPS(ContextPtr ctx, DohTransportPtr c, const Message& msg) {
    auto packed = msg.Pack();
    if (!packed) co_return Error::WrapText("packing message: " + packed.error().Message(), packed.error());
    common::url::URL target = url_;
    // The raw URL alphabet has no padding and no "+" or "/", so the value needs no escaping in a
    // query.
    target.raw_query =
        "dns=" + Base64Encode(std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()),
                              Base64Alphabet::kRawURL);
    // Credentials leave the URL and travel in the Authorization header instead, which is built
    // below from url_ and not from this stripped copy.
    target.username.reset();
    target.password.reset();
    http::Request req;
    req.method = "GET";
    req.target = target.String();
    req.headers.Add("Accept", "application/dns-message");
    if (url_.username) {
      std::string cred = *url_.username + ":" + url_.password.value_or("");
      req.headers.Add("Authorization", "Basic " + Base64Encode(cred, Base64Alphabet::kStd));
    }
    // The five seconds cover one attempt, not the whole exchange: each retry comes back here and
    // gets a new limit.
    auto [rctx, cancel] = context::WithTimeout(ctx, kRequestTimeout);
    auto resp = co_await c->Do(rctx, std::move(req), addr_);
    // Called before the result is looked at, so that the timeout is released on failure as well.
    cancel();
    if (!resp) co_return Error::WrapText(fmt::format("requesting {}: {}", addr_, resp.error()), resp.error());
    if (resp->status != 200) {
      co_return Error::Format("expected status {}, got {} from {}", 200, resp->status, addr_);
    }
    auto reply = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(resp->body.data()), resp->body.size()));
    if (!reply) {
      co_return Error::WrapText(
          fmt::format("unpacking response from {}: body is {}: {}", addr_, resp->body, reply.error()), reply.error());
    }
    // Both IDs are zero in practice, since ExchangeContext cleared the query's before packing; a
    // reply with another ID is rejected.
    if (reply->header.id != msg.header.id) co_return ErrIdMismatch();
    co_return std::move(*reply);
  }

  common::url::URL url_;
  std::vector<std::string> httpVersions_;
  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_;
  std::mutex clientMu_;
  DohTransportPtr client_;
};

}  // namespace

DnsClientPtr newDoHClient(const std::string& url, UpstreamResolverPtr r, bool prefer_h3, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name) {
  auto parsed = common::url::Parse(url);
  common::url::URL u = parsed ? *parsed : common::url::URL{};
  // The preference for HTTP/3 only adds it to the list, which leads to the race. The kParamH3
  // switch replaces the list, so no TCP transport is built and there is nothing to fall back to.
  std::vector<std::string> versions{std::string(kH11), std::string(kH2)};
  if (prefer_h3) versions.emplace_back(kH3);
  if (ParamSwitch(params, kParamH3)) versions = {std::string(kH3)};
  auto dialer = tunnel::NewDNSDialer(adapter::ProxyTable(), std::move(r), std::move(adapter), proxy_name);
  return std::make_shared<dnsOverHTTPS>(std::move(u), std::move(versions), std::move(dialer),
                                        ParamSwitch(params, kParamSkipCertVerify));
}

}  // namespace ferrox::dns
