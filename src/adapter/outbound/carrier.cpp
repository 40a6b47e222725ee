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

Result<transport::xhttp::Config> XhttpConfig(const CarrierOptions& o) {
  const XHTTPOptions& x = o.xhttp;
  if (x.DownloadSettings) {
    if (x.Mode == "stream-one") return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    return Error::New("xhttp: download-settings is not supported yet");
  }
  transport::xhttp::Config c;
  c.host = o.xhttp_host;
  c.path = x.Path;
  c.mode = x.Mode;
  for (const auto& [k, v] : x.Headers) c.headers.emplace_back(k, v);
  c.no_grpc_header = x.NoGrpcHeader;
  c.x_padding_bytes = x.XPaddingBytes;
  c.sc_max_each_post_bytes = x.ScMaxEachPostBytes;
  if (o.tls) c.alpn = o.tls->next_protos;
  return c;
}

}  // namespace

Carrier::Carrier(Private, CarrierOptions options) : options_(std::move(options)) {
  h2_tls_ = CopyWith(options_.tls, {"h2"});
  tls_http1_ = options_.tls;
  ws_tls_ = CopyWith(options_.tls, options_.ws_alpn);
  if (ws_tls_) {
    // REALITY never rides under WebSocket; the Host header names the server when nothing else does.
    ws_tls_->reality = nullptr;
    const auto host = options_.ws.Headers.find("Host");
    if (!options_.servername_set && host != options_.ws.Headers.end()) ws_tls_->server_name = host->second;
  }
}

Carrier::~Carrier() { Close(); }

Result<std::shared_ptr<Carrier>> Carrier::New(CarrierOptions options) {
  // Header names go out in their canonical form whatever the configuration's spelling.
  std::map<std::string, std::string> ws_headers;
  for (auto& [k, v] : options.ws.Headers) ws_headers[component::http::CanonicalHeaderKey(k)] = std::move(v);
  options.ws.Headers = std::move(ws_headers);
  if (options.network == "h2" && options.h2.Host.empty()) options.h2.Host = {std::string(kDefaultH2Host)};

  auto c = std::make_shared<Carrier>(Private{}, std::move(options));
  std::weak_ptr<Carrier> weak = c;
  // The pooled carriers dial new HTTP/2 connections on their own: TCP through the adapter's
  // dialer, TLS offering "h2" alone, then HTTP/2 by prior knowledge on top.
  auto dial_with = [weak](tls::ConfigPtr Carrier::*config) -> common::http::ConnDial {
    return [weak, config](const context::ContextPtr& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Error::Closed();
      CO_TRY(auto tcp, co_await self->dialTCP(ctx));
      auto s = co_await self->secure(ctx, tcp, (*self).*config);
      if (!s) tcp->Close();
      co_return s;
    };
  };
  common::http::ConnDial dial = dial_with(&Carrier::h2_tls_);
  const CarrierOptions& o = c->options_;
  if (o.network == "grpc") {
    transport::gun::Config config{o.grpc.GrpcServiceName, o.grpc.GrpcUserAgent, o.grpc_host};
    transport::gun::PoolLimits limits{o.grpc.MaxConnections, o.grpc.MinStreams, o.grpc.MaxStreams};
    if (limits.max_connections == 0 && limits.min_streams == 0 && limits.max_streams == 0) limits.max_connections = 1;
    c->gun_ = std::make_unique<transport::gun::Client>(
        [dial, config] { return transport::gun::Transport::New(dial, nullptr, config); }, limits);
  } else if (o.network == "xhttp") {
    auto config = TRY(XhttpConfig(o));
    // XHTTP over HTTP/1.1 offers the configured ALPN list ("http/1.1") in its TLS; over HTTP/3
    // it runs on the QUIC transport's own TLS client.
    transport::xhttp::QuicDial quic_dial = [weak](const context::ContextPtr& ctx) -> Task<Result<quic::ConnectionPtr>> {
      auto self = weak.lock();
      if (!self) co_return Error::Closed();
      co_return co_await self->dialQuic(ctx);
    };
    c->xhttp_ = TRY(transport::xhttp::Client::New(std::move(config), dial, nullptr, dial_with(&Carrier::tls_http1_),
                                                  std::move(quic_dial)));
  }
  return c;
}

Error Carrier::Close() {
  Error err;
  if (gun_) err = gun_->Close();
  if (xhttp_) {
    if (Error e = xhttp_->Close()) err = err ? Error::Join({err, e}) : e;
  }
  return err;
}

Task<Result<net::ConnPtr>> Carrier::dialTCP(ContextPtr ctx) {
  auto c = co_await dialer_->DialContext(std::move(ctx), "tcp", options_.addr);
  if (!c) co_return ConnectError(options_.addr, c.error());
  co_return *c;
}

Task<Result<quic::ConnectionPtr>> Carrier::dialQuic(ContextPtr ctx) {
  const tls::ConfigPtr& config = options_.tls;
  if (!config) co_return Error::New("xhttp HTTP/3 requires TLS");
  if (config->reality) co_return Error::New("xhttp HTTP/3 does not support reality");
  quic::ClientOptions o;
  o.alpn = {"h3"};
  o.server_name = config->server_name.empty() ? CarrierServerHost(options_.addr) : config->server_name;
  o.insecure = config->insecure_skip_verify;
  if (!o.insecure) o.verify = component::ca::VerifyServerChain;
  o.idle_timeout = std::chrono::seconds(300);
  o.keep_alive = std::chrono::seconds(10);
  CO_TRY(net::AddrPort server, co_await resolveUDPAddr(ctx, options_.addr, constant::DNSPrefer::kDual));
  CO_TRY(auto udp, co_await dialer_->ListenPacket(ctx, "udp", "", server));
  auto conn = co_await quic::Dial(udp, net::Addr::Udp(server), std::move(o));
  if (!conn) udp->Close();
  co_return conn;
}

Task<Result<net::ConnPtr>> Carrier::secure(ContextPtr ctx, net::ConnPtr c, const tls::ConfigPtr& config) {
  if (!config) co_return c;
  co_return co_await ClientTLS(std::move(ctx), std::move(c), config, options_.ech);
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
  if (options_.ws_random_host && !ws_tls_ && !config.headers.Has("Host")) {
    config.headers.Set("Host", convert::RandHost());
    if (!config.headers.Has("User-Agent")) config.headers.Set("User-Agent", convert::RandUserAgent());
  }
  // Our TLS runs below the carrier (through ClientTLS), so the carrier itself speaks in clear.
  CO_TRY(auto secured, co_await secure(ctx, std::move(c), ws_tls_));
  co_return co_await transport::ws::StreamWebsocketConn(std::move(ctx), std::move(secured), config);
}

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
    auto out = co_await protocol(*s);
    if (!out) (*s)->Close();
    co_return out;
  }
  CO_TRY(auto tcp, co_await dialTCP(ctx));
  auto carrier = co_await wrap(ctx, tcp);
  if (!carrier) {
    tcp->Close();
    co_return ConnectError(options_.addr, carrier.error());
  }
  auto out = co_await protocol(*carrier);
  if (!out) (*carrier)->Close();
  co_return out;
}

}  // namespace ferrox::adapter::outbound
