// The way from a stream adapter (VMess, VLESS, Trojan) to its server: a TCP connection through
// the adapter's dialer, optionally under TLS, and optionally inside one of the web-shaped carriers
// (HTTP disguise, HTTP/2, WebSocket), or a stream of a pooled carrier (the gRPC-style tunnel,
// XHTTP) that keeps its own HTTP connections. The adapter hands the connection it gets to its
// own protocol layer.
//
// Every TLS handshake goes through ClientTLS, so whatever that function learns (browser
// fingerprints, REALITY) reaches every carrier at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "component/tls/config.hpp"
#include "component/tls/reality_options.hpp"
#include "transport/gun/gun.hpp"
#include "transport/xhttp/xhttp.hpp"

namespace ferrox::adapter::outbound {

// `ws-opts`.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  FERROX_FIELDS(WSOptions,
      FERROX_FIELD(Path, R"(proxy:"path,omitempty")"),
      FERROX_FIELD(Headers, R"(proxy:"headers,omitempty")"),
      FERROX_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
      FERROX_FIELD(EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")"),
      FERROX_FIELD(V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")"),
      FERROX_FIELD(V2rayHttpUpgradeFastOpen, R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"))
};

// `http-opts`.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  FERROX_FIELDS(HTTPOptions,
      FERROX_FIELD(Method, R"(proxy:"method,omitempty")"),
      FERROX_FIELD(Path, R"(proxy:"path,omitempty")"),
      FERROX_FIELD(Headers, R"(proxy:"headers,omitempty")"))
};

// `h2-opts`.
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  FERROX_FIELDS(HTTP2Options,
      FERROX_FIELD(Host, R"(proxy:"host,omitempty")"),
      FERROX_FIELD(Path, R"(proxy:"path,omitempty")"))
};

// `grpc-opts`.
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;  // seconds of quiet before a PING probes the tunnel's connection; 0: none
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  FERROX_FIELDS(GrpcOptions,
      FERROX_FIELD(GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")"),
      FERROX_FIELD(GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")"),
      FERROX_FIELD(PingInterval, R"(proxy:"ping-interval,omitempty")"),
      FERROX_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
      FERROX_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
      FERROX_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"))
};

// `xhttp-opts` `reuse-settings`: five range texts and the HTTP keep-alive period in seconds (0: the
// HTTP version's default, negative: none).
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  FERROX_FIELDS(XHTTPReuseSettings,
      FERROX_FIELD(MaxConcurrency, R"(proxy:"max-concurrency,omitempty")"),
      FERROX_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
      FERROX_FIELD(CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty")"),
      FERROX_FIELD(HMaxRequestTimes, R"(proxy:"h-max-request-times,omitempty")"),
      FERROX_FIELD(HMaxReusableSecs, R"(proxy:"h-max-reusable-secs,omitempty")"),
      FERROX_FIELD(HKeepAlivePeriod, R"(proxy:"h-keep-alive-period,omitempty")"))
};

// `xhttp-opts` `download-settings`: the download side's own server and settings; an absent key
// takes the upload side's value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<bool> NoGrpcHeader;
  std::optional<std::string> XPaddingBytes;
  std::optional<std::string> ScMaxEachPostBytes;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<component::ech::ECHOptions> ECHOpts;
  std::optional<component::tls::RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  FERROX_FIELDS(XHTTPDownloadSettings,
      FERROX_FIELD(Path, R"(proxy:"path,omitempty")"),
      FERROX_FIELD(Host, R"(proxy:"host,omitempty")"),
      FERROX_FIELD(Headers, R"(proxy:"headers,omitempty")"),
      FERROX_FIELD(NoGrpcHeader, R"(proxy:"no-grpc-header,omitempty")"),
      FERROX_FIELD(XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")"),
      FERROX_FIELD(ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty")"),
      FERROX_FIELD(ReuseSettings, R"(proxy:"reuse-settings,omitempty")"),
      FERROX_FIELD(Server, R"(proxy:"server,omitempty")"),
      FERROX_FIELD(Port, R"(proxy:"port,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      FERROX_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
      FERROX_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
      FERROX_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
      FERROX_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
      FERROX_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))
};

// `xhttp-opts`.
struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGrpcHeader = false;
  std::string XPaddingBytes;
  std::string ScMaxEachPostBytes;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  FERROX_FIELDS(XHTTPOptions,
      FERROX_FIELD(Path, R"(proxy:"path,omitempty")"),
      FERROX_FIELD(Host, R"(proxy:"host,omitempty")"),
      FERROX_FIELD(Mode, R"(proxy:"mode,omitempty")"),
      FERROX_FIELD(Headers, R"(proxy:"headers,omitempty")"),
      FERROX_FIELD(NoGrpcHeader, R"(proxy:"no-grpc-header,omitempty")"),
      FERROX_FIELD(XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")"),
      FERROX_FIELD(ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty")"),
      FERROX_FIELD(ReuseSettings, R"(proxy:"reuse-settings,omitempty")"),
      FERROX_FIELD(DownloadSettings, R"(proxy:"download-settings,omitempty")"))
};

// The adapter's own server and TLS inputs, where a download side's settings start from.
struct CarrierTLSInputs {
  std::string server;
  int port = 0;
  bool tls = false;
  std::vector<std::string> alpn;
  TLSCertOptions cert;
  std::string servername;
  std::string client_fingerprint;
  component::tls::RealityConfigPtr reality;
};

// The host name `h2-opts` gets when it names none.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

// What the adapter tells the carrier, after its own option rules.
struct CarrierOptions {
  std::string network;  // "ws", "http", "h2", "grpc", "xhttp"; anything else is plain TCP
  std::string addr;     // the server, "host:port"
  // The adapter's TLS client settings (server name and ALPN for plain TCP already in), or null
  // for no TLS. Each carrier takes a copy with its own ALPN and server name.
  component::tls::ConfigPtr tls;
  component::ech::ConfigPtr ech;
  bool servername_set = false;  // the server name in `tls` was configured, not defaulted
  std::vector<std::string> ws_alpn;  // ALPN under WebSocket
  bool ws_random_host = false;       // without TLS and Host header: a made-up Host and a browser User-Agent
  std::string ws_host;               // the WebSocket request's host; empty: the server's host
  std::string grpc_host;             // :authority of the tunnel requests
  std::string xhttp_host;            // Host of the XHTTP requests
  std::string client_fingerprint;    // handed to the WebSocket carrier
  WSOptions ws;
  HTTPOptions http;
  HTTP2Options h2;
  GrpcOptions grpc;
  XHTTPOptions xhttp;
  CarrierTLSInputs tls_inputs;  // for `xhttp-opts` `download-settings`
};

class Carrier {
 public:
  // Fails on bad XHTTP settings (the XHTTP client's own texts).
  static Result<std::shared_ptr<Carrier>> New(CarrierOptions options);
  ~Carrier();

  // Set once, before the first Open: the dialer of the adapter.
  void SetDialer(constant::DialerPtr dialer) { dialer_ = std::move(dialer); }

  using ProtocolStep = std::function<Task<Result<common::net::ConnPtr>>(common::net::ConnPtr carrier)>;
  // Reaches the server and runs `protocol` on the carrier connection. Failures of the dial and of
  // the carrier are "<addr> connect error: <cause>"; `protocol`'s come back as they are. On
  // failure everything opened is closed.
  Task<Result<common::net::ConnPtr>> Open(ContextPtr ctx, ProtocolStep protocol);

  // Closes the pooled carriers' connections; the streams already handed out end with them.
  Error Close();

  const std::string& Network() const { return options_.network; }

  struct Private {};
  Carrier(Private, CarrierOptions options);

 private:
  // The way to one server: the adapter's own, or the XHTTP download side's.
  struct Way {
    std::string addr;
    component::tls::ConfigPtr tls;       // as configured (null: no TLS)
    component::tls::ConfigPtr h2_tls;    // "h2" alone
    component::ech::ConfigPtr ech;
  };
  Task<Result<common::net::ConnPtr>> dialTCP(ContextPtr ctx) { return dialTCP(std::move(ctx), options_.addr); }
  Task<Result<common::net::ConnPtr>> dialTCP(ContextPtr ctx, const std::string& addr);
  // A QUIC connection for XHTTP over HTTP/3 ("h3").
  Task<Result<transport::quic::ConnectionPtr>> dialQuic(ContextPtr ctx, const Way& way);
  // TLS over `c` with `config` (null: `c` itself).
  Task<Result<common::net::ConnPtr>> secure(ContextPtr ctx, common::net::ConnPtr c,
                                            const component::tls::ConfigPtr& config) {
    return secure(std::move(ctx), std::move(c), config, options_.ech);
  }
  Task<Result<common::net::ConnPtr>> secure(ContextPtr ctx, common::net::ConnPtr c,
                                            const component::tls::ConfigPtr& config, const component::ech::ConfigPtr& ech);
  // The XHTTP client's settings and ways (the download side's when `download-settings` is given).
  static Result<std::shared_ptr<transport::xhttp::Client>> newXhttp(const std::shared_ptr<Carrier>& c);
  static transport::xhttp::Dials dialsOf(const std::shared_ptr<Carrier>& c, Way Carrier::*way);
  // The layers over a TCP connection to the server.
  Task<Result<common::net::ConnPtr>> wrap(ContextPtr ctx, common::net::ConnPtr c);
  Task<Result<common::net::ConnPtr>> wrapWebsocket(ContextPtr ctx, common::net::ConnPtr c);

  CarrierOptions options_;
  component::tls::ConfigPtr h2_tls_;  // "h2" alone: the HTTP/2, gRPC-style and XHTTP carriers
  component::tls::ConfigPtr ws_tls_;
  constant::DialerPtr dialer_;
  std::unique_ptr<transport::gun::Client> gun_;
  std::shared_ptr<transport::xhttp::Client> xhttp_;
  Way main_way_, download_way_;
};

}  // namespace ferrox::adapter::outbound
