// XHTTP: one byte stream carried by ordinary HTTP requests so that it crosses HTTP front ends. Four
// modes: stream-one (one POST whose body is the upload and whose response is the download),
// stream-up (a download GET and one streamed upload POST paired by a session id), packet-up (a
// download GET and one POST per upload chunk, numbered), and auto (packet-up for the client; every
// mode for the server).
//
// Client entry: a Client made from the settings and the dials of the server (HTTP/2 or HTTP/1.1,
// with or without TLS; HTTP/3 over QUIC) gives a connection per Dial. Server entry: Serve makes an
// http::Server (ServeH3 an HTTP/3 server) hand every stream under the base path to a handler as a
// connection; other requests reach the server's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "component/http/h2_connector.hpp"
#include "component/http/server.hpp"
#include "transport/http3/h3_session.hpp"

namespace ferrox::transport::xhttp {

namespace net = common::net;
namespace http = component::http;
namespace quic = transport::quic;

struct Range {
  int64_t min = 0;
  int64_t max = 0;
  // Min when both bounds agree, else a uniform draw between them.
  int64_t Draw() const;
};
// "N" or "A-B" (spaces around the whole and around each number ignored); blank: `default_text`.
Result<Range> ParseRange(std::string_view text, std::string_view default_text);

// Pooling of the client's HTTP connections: five range texts (blank: "0").
struct ReuseConfig {
  std::string max_concurrency;      // streams sharing one pooled connection at once; 0: any
  std::string max_connections;      // pooled connections alive at once; 0: any
  std::string c_max_reuse_times;    // hand-outs of one connection after its first; 0: any
  std::string h_max_request_times;  // hand-outs of one connection in all; below 1: any
  std::string h_max_reusable_secs;  // seconds after which an idle connection is dropped; 0: never
};

struct Config {
  std::string host;
  std::string path;
  std::string mode;  // "auto", "packet-up", "stream-up", "stream-one"; empty: auto
  std::vector<std::pair<std::string, std::string>> headers;
  bool no_grpc_header = false;
  std::string x_padding_bytes;
  bool no_sse_header = false;
  std::string sc_stream_up_server_secs;
  std::string sc_max_each_post_bytes;
  // "h3" alone asks for HTTP/3, "http/1.1" alone for HTTP/1.1; anything else is HTTP/2.
  std::vector<std::string> alpn;
  // Client: pooled connections; absent: every stream shares one connection per side.
  std::optional<ReuseConfig> reuse;
  // Client, HTTP/2: quiet time before a PING probes a connection; zero: 45 s; negative: never.
  Duration keep_alive{};
  // Client: the download request's own settings (host, path, fields, padding, ALPN, reuse); null:
  // this record serves both.
  std::shared_ptr<const Config> download;

  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<std::string> RandomPadding() const;
  // "/" + path + "/", without doubled slashes at either end.
  std::string BasePath() const;
  // The configured fields in canonical form, then the browser-like defaults for missing ones.
  http::Fields RequestHeader() const;
};

// How the server reads a request under its base path.
struct Route {
  enum Kind { kNotFound, kStreamOne, kDownload, kStreamUpload, kPacket } kind = kNotFound;
  std::string session;
  uint64_t seq = 0;
  bool bad_seq = false;  // a packet post whose sequence is no unsigned decimal number
};
// `path` is the request path without query; `mode` the server's (empty: auto).
Route RouteRequest(std::string_view base, std::string_view method, std::string_view path, std::string_view mode);

// Opens a QUIC connection to the server whose handshake agreed on "h3".
using QuicDial = std::function<Task<Result<quic::ConnectionPtr>>(const context::ContextPtr& ctx)>;

// How one side of the client reaches its server. `dial` gives a connection; `tls` null: cleartext
// on top of it. The record's `alpn` picks the HTTP version: "h3" alone HTTP/3 (connections from
// `quic_dial`), "http/1.1" alone HTTP/1.1 (connections from `dial_http1` when given: a dial whose own
// TLS must not offer "h2"), anything else HTTP/2.
struct Dials {
  http::ConnDial dial;
  http::TlsConfigPtr tls;
  http::ConnDial dial_http1;
  QuicDial quic_dial;
};

class Client {
 public:
  // `download`: how the download side reaches its server when the record has a download record
  // (absent: the upload side's way). `reality`: the upload side runs REALITY, which steers the "auto"
  // mode (stream-one, or stream-up with a download record) since REALITY servers front plain
  // streams. Fails on a bad mode, post size, reuse setting or ALPN.
  static Result<std::shared_ptr<Client>> New(Config config, Dials upload, std::optional<Dials> download = std::nullopt,
                                             bool reality = false);
  static Result<std::shared_ptr<Client>> New(Config config, http::ConnDial dial, http::TlsConfigPtr tls,
                                             http::ConnDial dial_http1 = {}, QuicDial quic_dial = {}) {
    return New(std::move(config), Dials{std::move(dial), std::move(tls), std::move(dial_http1), std::move(quic_dial)});
  }
  ~Client();
  Task<Result<net::ConnPtr>> Dial();
  Error Close();
  const std::string& Mode() const { return mode_; }

  // How requests reach the server: one HTTP version's exchanges.
  class Flavour;
  // Pooled flavours handed out under the reuse limits.
  class ReuseManager;
  // The flavours one stream uses, and what gives them back.
  struct Sides;
  struct Private {};
  Client(Private, Config config, std::string mode, Range post);

 private:
  Result<Sides> Take();
  Task<Result<net::ConnPtr>> DialStreamOne();
  Task<Result<net::ConnPtr>> DialStreamUp();
  Task<Result<net::ConnPtr>> DialPacketUp();
  const Config& DownloadConfig() const { return config_.download ? *config_.download : config_; }

  const Config config_;
  const std::string mode_;
  const Range post_;
  // Without pooling every stream gets fresh flavours from these ways, and closes them when it ends.
  Dials upload_dials_;
  std::optional<Dials> download_dials_;
  std::shared_ptr<ReuseManager> upload_pool_, download_pool_;
};

// How long a cleartext HTTP/2 connection of the server may go without an open stream.
inline constexpr auto kH2cIdleClose = std::chrono::seconds(30);

// Serves XHTTP on `options`' server: HTTP/2 (cleartext by prior knowledge or upgrade, or TLS) and
// HTTP/1.1, both as streams. Cleartext HTTP/2 connections close after kH2cIdleClose without an
// open stream. Fails on a bad post size or padding interval.
Error Serve(http::ServerOptions& options, Config config, std::function<Task<void>(net::ConnPtr)> handle);
// The same over HTTP/3, on `options`' stream route and handler.
Error ServeH3(http::H3ServerOptions& options, Config config, std::function<Task<void>(net::ConnPtr)> handle);

}  // namespace ferrox::transport::xhttp
