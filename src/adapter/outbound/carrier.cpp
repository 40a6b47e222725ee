/*
 * Opens the connection to a proxy server with its TLS and transport layers, then runs the
 * adapter's protocol step over it. Open has two routes: grpc and xhttp take a stream from a pooled
 * client built in New, while other networks dial TCP for each call and add their layers in wrap.
 * The pooled clients dial later through closures from dialsOf, which reach back into the Carrier
 * by weak pointer. TLS settings are prepared once as separate copies that differ in ALPN, and on
 * the TCP routes a null config means cleartext.
 */
#include "adapter/outbound/carrier.hpp"

#include "adapter/convert/converter.hpp"
#include "adapter/outbound/util.hpp"
#include "component/ca/verify.hpp"
#include "component/http/http.hpp"
#include "transport/h2/h2.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::adapter::outbound {

namespace net = common::net;
namespace tls = component::tls;
namespace quic = transport::quic;

namespace {

// Null stays null, so a cleartext carrier stays cleartext. The copy is shallow: its own fields,
// the reality pointer included, can be reassigned without touching the base.
tls::ConfigPtr CopyWith(const tls::ConfigPtr& base, std::vector<std::string> alpn) {
  if (!base) return nullptr;
  auto copy = std::make_shared<tls::Config>(*base);
  copy->next_protos = std::move(alpn);
  return copy;
}

std::string CarrierServerHost(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

void ApplyReuse(const std::optional<XHTTPReuseSettings>& r, transport::xhttp::Config& c) {
  if (!r) return;
  c.reuse = transport::xhttp::ReuseConfig{r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes,
                                          r->HMaxRequestTimes, r->HMaxReusableSecs};
  c.keep_alive = std::chrono::seconds(r->HKeepAlivePeriod);
}

transport::xhttp::Config XhttpConfig(const CarrierOptions& o) {
  const XHTTPOptions& x = o.xhttp;
  transport::xhttp::Config c;
  c.host = o.xhttp_host;
  c.path = x.Path;
  c.mode = x.Mode;
  for (const auto& [k, v] : x.Headers) c.headers.emplace_back(k, v);
  c.no_grpc_header = x.NoGrpcHeader;
  c.x_padding_bytes = x.XPaddingBytes;
  c.sc_max_each_post_bytes = x.ScMaxEachPostBytes;
  if (o.tls) c.alpn = o.tls->next_protos;
  ApplyReuse(x.ReuseSettings, c);
  return c;
}

}  // namespace

Carrier::Carrier(Private, CarrierOptions options) : options_(std::move(options)) {
  h2_tls_ = CopyWith(options_.tls, {"h2"});
  main_way_ = Way{options_.addr, options_.tls, h2_tls_, options_.ech};
  ws_tls_ = CopyWith(options_.tls, options_.ws_alpn);
  if (ws_tls_) {
    // REALITY never rides under WebSocket; the Host header names the server when nothing else does.
    ws_tls_->reality = nullptr;
    // The exact lookup works because New has already put the header names in canonical form.
    const auto host = options_.ws.Headers.find("Host");
    if (!options_.servername_set && host != options_.ws.Headers.end()) ws_tls_->server_name = host->second;
  }
}

Carrier::~Carrier() { Close(); }

Result<std::shared_ptr<Carrier>> Carrier::New(CarrierOptions options) {
  // Header names go out in their canonical form whatever the configuration's spelling.
  std::map<std::string, std::string> ws_headers;
  // Spellings that differ only in case merge here, the last in map order winning: given both
  // "Host" and "host", the value of "host" is kept, as lower case sorts later.
  for (auto& [k, v] : options.ws.Headers) ws_headers[component::http::CanonicalHeaderKey(k)] = std::move(v);
  options.ws.Headers = std::move(ws_headers);
  if (options.network == "h2" && options.h2.Host.empty()) options.h2.Host = {std::string(kDefaultH2Host)};

  auto c = std::make_shared<Carrier>(Private{}, std::move(options));
  const CarrierOptions& o = c->options_;
  if (o.network == "grpc") {
    transport::gun::Config config{o.grpc.GrpcServiceName, o.grpc.GrpcUserAgent, o.grpc_host,
                                  std::chrono::seconds(std::max(o.grpc.PingInterval, 0))};
    transport::gun::PoolLimits limits{o.grpc.MaxConnections, o.grpc.MinStreams, o.grpc.MaxStreams};
    // With all three limits zero the pool gets one connection. Setting just MaxStreams to 8 leaves
    // the limits at 0, 0 and 8.
    if (limits.max_connections == 0 && limits.min_streams == 0 && limits.max_streams == 0) limits.max_connections = 1;
    c->gun_ = std::make_unique<transport::gun::Client>(
        [dial = dialsOf(c, &Carrier::main_way_).dial, config] {
          return transport::gun::Transport::New(dial, nullptr, config);
        },
        limits);
  } else if (o.network == "xhttp") {
    c->xhttp_ = TRY(newXhttp(c));
  }
  return c;
}

// The pooled carriers dial new connections on their own: TCP through the adapter's dialer, then
// TLS offering "h2" alone (HTTP/2, by prior knowledge without TLS) or the configured list
// (HTTP/1.1); HTTP/3 runs on the QUIC transport's own TLS.
transport::xhttp::Dials Carrier::dialsOf(const std::shared_ptr<Carrier>& c, Way Carrier::*way) {
  // The Carrier owns the clients that own these closures, so a shared_ptr here would form a cycle
  // and the Carrier would never be destroyed. lock() keeps it alive during a dial and fails once
  // it is gone, which gives Error::Closed.
  std::weak_ptr<Carrier> weak = c;
  auto tcp_then = [weak, way](tls::ConfigPtr Way::*config) -> component::http::ConnDial {
    return [weak, way, config](const context::ContextPtr& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Error::Closed();
      const Way& w = (*self).*way;
      CO_TRY(auto tcp, co_await self->dialTCP(ctx, w.addr));
      auto s = co_await self->secure(ctx, tcp, w.*config, w.ech);
      if (!s) tcp->Close();
      co_return s;
    };
  };
  transport::xhttp::QuicDial quic = [weak, way](const context::ContextPtr& ctx) -> Task<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error::Closed();
    co_return co_await self->dialQuic(ctx, (*self).*way);
  };
  return transport::xhttp::Dials{tcp_then(&Way::h2_tls), nullptr, tcp_then(&Way::tls), std::move(quic)};
}

Result<std::shared_ptr<transport::xhttp::Client>> Carrier::newXhttp(const std::shared_ptr<Carrier>& c) {
  const CarrierOptions& o = c->options_;
  const XHTTPOptions& x = o.xhttp;
  transport::xhttp::Config config = XhttpConfig(o);
  const bool main_reality = o.tls && o.tls->reality;
  if (!x.DownloadSettings) {
    return transport::xhttp::Client::New(std::move(config), dialsOf(c, &Carrier::main_way_), std::nullopt, main_reality);
  }

  const XHTTPDownloadSettings& d = *x.DownloadSettings;
  const CarrierTLSInputs& in = o.tls_inputs;
  if (x.Mode == "stream-one") return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
  // A download setting left out falls back to the main connection's: with only Port set to 8443,
  // the main server is dialed at 8443. value_or tests presence, not content, so an empty string
  // given explicitly still replaces the main one.
  const std::string server = d.Server.value_or(in.server);
  const int port = d.Port.value_or(in.port);
  const bool use_tls = d.TLS.value_or(in.tls);
  const std::vector<std::string> alpn = d.ALPN.value_or(in.alpn);
  component::ech::ConfigPtr ech = o.ech;
  if (d.ECHOpts) ech = TRY(d.ECHOpts->Parse());
  component::tls::RealityConfigPtr reality = in.reality;
  if (d.RealityOpts) reality = TRY(d.RealityOpts->Parse());
  const std::string servername = d.ServerName.value_or(in.servername);
  Way way{net::JoinHostPort(server, std::to_string(port)), nullptr, nullptr, ech};
  // REALITY settings live inside the TLS config, so having them brings TLS in even when use_tls is
  // false.
  if (use_tls || reality) {
    const TLSCertOptions cert{d.SkipCertVerify.value_or(in.cert.SkipCertVerify), d.Fingerprint.value_or(in.cert.Fingerprint),
                              d.Certificate.value_or(in.cert.Certificate), d.PrivateKey.value_or(in.cert.PrivateKey)};
    way.tls = TRY(NewClientTLSConfig(servername.empty() ? server : servername, cert));
    way.tls->next_protos = alpn;
    way.tls->client_fingerprint = d.ClientFingerprint.value_or(in.client_fingerprint);
    way.tls->reality = reality;
    // Copied last, so that it carries the fingerprint and REALITY settings made above.
    way.h2_tls = CopyWith(way.tls, {"h2"});
  }
  // Has to be set before the first download dial, since the closures from dialsOf hold a member
  // pointer and read the Way at dial time.
  c->download_way_ = std::move(way);

  auto down = std::make_shared<transport::xhttp::Config>(config);
  // The first source found wins: the download Host, the main Host, the server name, then the
  // server address. With no Host on either side and the server name "a.example", the host is
  // "a.example".
  down->host = d.Host ? *d.Host : !x.Host.empty() ? x.Host : !servername.empty() ? servername : server;
  down->path = d.Path.value_or(x.Path);
  // Headers given for the download replace the main set instead of merging with it; an empty map
  // removes them all.
  if (d.Headers) {
    down->headers.clear();
    for (const auto& [k, v] : *d.Headers) down->headers.emplace_back(k, v);
  }
  down->no_grpc_header = d.NoGrpcHeader.value_or(x.NoGrpcHeader);
  down->x_padding_bytes = d.XPaddingBytes.value_or(x.XPaddingBytes);
  down->sc_max_each_post_bytes = d.ScMaxEachPostBytes.value_or(x.ScMaxEachPostBytes);
  down->alpn = c->download_way_.tls ? alpn : std::vector<std::string>{};
  if (d.ReuseSettings) ApplyReuse(d.ReuseSettings, *down);
  config.download = std::move(down);
  return transport::xhttp::Client::New(std::move(config), dialsOf(c, &Carrier::main_way_),
                                       dialsOf(c, &Carrier::download_way_), main_reality);
}

// The destructor calls this too, so it can run a second time after an explicit Close. For networks
// without a pooled client there is nothing to close.
Error Carrier::Close() {
  Error err;
  if (gun_) err = gun_->Close();
  if (xhttp_) {
    if (Error e = xhttp_->Close()) err = err ? Error::Join({err, e}) : e;
  }
  return err;
}

// addr is held by reference across the suspension, so it must outlive the task.
Task<Result<net::ConnPtr>> Carrier::dialTCP(ContextPtr ctx, const std::string& addr) {
  auto c = co_await dialer_->DialContext(std::move(ctx), "tcp", addr);
  if (!c) co_return ConnectError(addr, c.error());
  co_return *c;
}

// Rejects a Way whose TLS config cannot serve HTTP/3, resolves the server, then opens the UDP
// socket through the adapter's dialer, so a dialer proxy applies here as well.
Task<Result<quic::ConnectionPtr>> Carrier::dialQuic(ContextPtr ctx, const Way& way) {
  const tls::ConfigPtr& config = way.tls;
  if (!config) co_return Error::New("xhttp HTTP/3 requires TLS");
  if (config->reality) co_return Error::New("xhttp HTTP/3 does not support reality");
  quic::ClientOptions o;
  o.alpn = {"h3"};
  o.server_name = config->server_name.empty() ? CarrierServerHost(way.addr) : config->server_name;
  o.insecure = config->insecure_skip_verify;
  if (!o.insecure) o.verify = component::ca::VerifyServerChain;
  o.idle_timeout = std::chrono::seconds(300);
  // A keep-alive every 10 seconds falls well inside the 300-second idle limit, so a quiet
  // connection with a live peer is not timed out.
  o.keep_alive = std::chrono::seconds(10);
  o.early_data = true;
  CO_TRY(net::AddrPort server, co_await resolveUDPAddr(ctx, way.addr, constant::DNSPrefer::kDual));
  CO_TRY(auto udp, co_await dialer_->ListenPacket(ctx, "udp", "", server));
  auto conn = co_await quic::Dial(udp, net::Addr::Udp(server), std::move(o));
  if (!conn) udp->Close();
  co_return conn;
}

// Does not itself close c on failure; dialsOf and Open do that with the TCP handle they kept.
Task<Result<net::ConnPtr>> Carrier::secure(ContextPtr ctx, net::ConnPtr c, const tls::ConfigPtr& config,
                                           const component::ech::ConfigPtr& ech) {
  if (!config) co_return c;
  co_return co_await ClientTLS(std::move(ctx), std::move(c), config, ech);
}

Task<Result<net::ConnPtr>> Carrier::wrapWebsocket(ContextPtr ctx, net::ConnPtr c) {
  const WSOptions& w = options_.ws;
  CO_TRY(auto hp, net::SplitHostPort(options_.addr));
  transport::ws::WebsocketConfig config;
  config.host = options_.ws_host.empty() ? hp.host : options_.ws_host;
  config.port = hp.port;
  config.path = w.Path;
  config.max_early_data = w.MaxEarlyData;
  config.early_data_header_name = w.EarlyDataHeaderName;
  config.v2ray_http_upgrade = w.V2rayHttpUpgrade;
  config.v2ray_http_upgrade_fast_open = w.V2rayHttpUpgradeFastOpen;
  for (const auto& [k, v] : w.Headers) config.headers.Add(k, v);
  // A random Host is used in cleartext alone, and not when one is configured. The random
  // User-Agent sits under the same test, so a configured Host also means no generated User-Agent.
  if (options_.ws_random_host && !ws_tls_ && !config.headers.Has("Host")) {
    config.headers.Set("Host", convert::RandHost());
    if (!config.headers.Has("User-Agent")) config.headers.Set("User-Agent", convert::RandUserAgent());
  }
  // Our TLS runs below the carrier (through ClientTLS), so the carrier itself speaks in clear.
  CO_TRY(auto secured, co_await secure(ctx, std::move(c), ws_tls_));
  co_return co_await transport::ws::StreamWebsocketConn(std::move(ctx), std::move(secured), config);
}

// With their clients built, grpc and xhttp do not get here, as Open serves them from the pools. A
// network name other than ws, h2 and http returns the bare connection, with TLS if configured.
Task<Result<net::ConnPtr>> Carrier::wrap(ContextPtr ctx, net::ConnPtr c) {
  const std::string& n = options_.network;
  if (n == "ws") co_return co_await wrapWebsocket(std::move(ctx), std::move(c));
  if (n == "h2") {
    CO_TRY(auto secured, co_await secure(ctx, std::move(c), h2_tls_));
    co_return co_await transport::h2::StreamH2Conn(std::move(ctx), std::move(secured),
                                                   {options_.h2.Host, options_.h2.Path});
  }
  CO_TRY(auto secured, co_await secure(ctx, std::move(c), options_.tls));
  if (n != "http") co_return secured;
  transport::h2::HTTPConfig config;
  config.method = options_.http.Method;
  config.host = CarrierServerHost(options_.addr);
  config.path = options_.http.Path;
  for (const auto& [k, v] : options_.http.Headers) config.headers.emplace_back(k, v);
  co_return transport::h2::StreamHTTPConn(std::move(secured), std::move(config));
}

Task<Result<net::ConnPtr>> Carrier::Open(ContextPtr ctx, ProtocolStep protocol) {
  if (gun_ || xhttp_) {
    auto s = gun_ ? co_await gun_->Dial(ctx) : co_await xhttp_->Dial();
    if (!s) co_return ConnectError(options_.addr, s.error());
    // The step's error is returned unwrapped, which lets openThrough word it. On failure this
    // stream is closed, while the pooled client stays open for later calls.
    auto out = co_await protocol(*s);
    if (!out) (*s)->Close();
    co_return out;
  }
  // dialTCP has already wrapped its error with ConnectError, so it is passed on as it is; an error
  // from wrap gets that text below.
  CO_TRY(auto tcp, co_await dialTCP(ctx));
  auto carrier = co_await wrap(ctx, tcp);
  if (!carrier) {
    tcp->Close();
    co_return ConnectError(options_.addr, carrier.error());
  }
  auto out = co_await protocol(*carrier);
  // Once wrap has succeeded, the outermost layer is the one to close, not tcp.
  if (!out) (*carrier)->Close();
  co_return out;
}

}  // namespace ferrox::adapter::outbound
