#include "listener/inbound/hysteria2.hpp"

#include <fstream>
#include <sstream>

#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/http/client.hpp"
#include "constant/inner.hpp"
#include "listener/handler/handler.hpp"
#include "listener/http/proxy_headers.hpp"
#include "listener/proxy_server.hpp"
#include "listener/quic_tls.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/hysteria/packet_pipe.hpp"
#include "transport/hysteria/switch_sender.hpp"
#include "transport/hysteria/v2/client.hpp"
#include "transport/hysteria/v2/h3_auth.hpp"
#include "transport/hysteria/v2/server.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::inbound {

namespace hy = transport::hysteria;
namespace http = component::http;

namespace hysteria2 {

namespace {

constexpr std::string_view kErrMissingObfsPassword = "missing obfs password";
// The receive windows a connection opens with when the record leaves them at 0.
constexpr uint64_t kDefaultStreamWindow = 8u << 20;
// The shifts give 8,388,608 bytes for a stream and 20,971,520 for a connection. The connection
// window covers all its streams together, so two streams can fill theirs and leave 4,194,304 bytes
// for the rest.
constexpr uint64_t kDefaultConnectionWindow = 20u << 20;

// A static file tree: the request path under `root`, "index.html" for a directory; 404 for
// anything missing or reaching above the root.
http::Handler FileSite(std::string root) {
  return [root](http::Request req) -> Task<http::Response> {
    // Drops the query: "/a/b?x=1" gives "/a/b". Without a "?" find returns npos and substr keeps
    // the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    // Two dots in a row are refused wherever they stand, so a plain name such as "/a..b" gets 404
    // as well. The empty check has to come before path[0] and path.back() are read.
    if (path.find("..") != std::string::npos || path.empty() || path[0] != '/') {
      co_return http::TextResponse(404, "404 page not found\n");
    }
    if (path.back() == '/') path += "index.html";
    std::ifstream f(root + path, std::ios::binary);
    if (!f) co_return http::TextResponse(404, "404 page not found\n");
    std::ostringstream body;
    body << f.rdbuf();
    http::Response resp;
    resp.body = body.str();
    co_return resp;
  };
}

// `a` and `b` joined with exactly one slash between them.
std::string JoinUrlPath(std::string_view a, std::string_view b) {
  // "/site/" and "/x" give "/site/x", and so do "/site" and "x". An empty base with "/x" stays
  // "/x", while two empty parts give "/".
  const bool a_slash = !a.empty() && a.back() == '/';
  const bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The site at `site` answers in our place: each request goes there with the site's path in front
// of its own and both queries, keeping the Host the prober sent. Connections are dialed through
// the tunnel, so the rules route this traffic too; an upstream that fails gives 502.
http::Handler ReverseProxy(common::url::URL site, constant::TunnelPtr tunnel) {
  http::ClientOptions co;
  co.dial = [tunnel](const context::ContextPtr&, const std::string& host,
                     uint16_t port) -> Task<Result<common::net::ConnPtr>> {
    // The upstream host is passed on as a name together with its port, so the tunnel sees the
    // destination as the site's URL wrote it.
    co_return constant::inner::HandleTcp(tunnel, common::net::JoinHostPort(host, std::to_string(port)), "");
  };
  co.max_idle_per_host = 100;
  co.idle_timeout = std::chrono::seconds(90);
  co.max_body_bytes = 0;
  // One client is shared by all requests of this handler, which lets them reuse its idle
  // connections.
  auto client = http::Client::New(std::move(co));
  const std::string origin = site.scheme + "://" + site.host;
  const std::string base_path = site.raw_path.empty() ? site.path : site.raw_path;
  return [client, origin, base_path, base_query = site.raw_query](http::Request req) -> Task<http::Response> {
    const auto q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would return the
    // whole target as the query.
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    http::Request out;
    out.method = req.method;
    out.target = origin + JoinUrlPath(base_path, path);
    // When either query is empty the sum is simply the other one, with no stray "&". "a=1" and
    // "b=2" become "a=1&b=2"; "" and "b=2" become "b=2".
    const std::string joined = base_query.empty() || query.empty() ? base_query + query : base_query + "&" + query;
    if (!joined.empty()) out.target += "?" + joined;
    out.headers = std::move(req.headers);
    // Hop-by-hop headers describe a single connection, so they are removed here from the request
    // and below from the response.
    listener::http::removeHopByHopHeaders(out.headers);
    // HTTP/3 names the host in the authority field and not in a Host header, so it is copied over
    // for the upstream request.
    if (!req.authority.empty()) out.headers.Set("Host", req.authority);
    out.body = std::move(req.body);
    auto resp = co_await client->Do(context::Context::Background(), std::move(out));
    if (!resp) co_return http::Response{.status = 502};
    listener::http::removeHopByHopHeaders(resp->headers);
    co_return std::move(*resp);
  };
}

// Picks the handler by URL scheme. An empty URL is not an error but gives an empty handler, which
// New passes on to the HTTP/3 front as it is. For "file" just the path of the URL is used, as the
// root directory.
Result<http::Handler> Masquerade(const std::string& url, const constant::TunnelPtr& tunnel) {
  if (url.empty()) return http::Handler{};
  auto parsed = common::url::Parse(url);
  if (!parsed) return Error::Format("parse masquerade URL: {}", parsed.error().Message());
  if (parsed->scheme == "file") return FileSite(parsed->path);
  if (parsed->scheme == "http" || parsed->scheme == "https") return ReverseProxy(std::move(*parsed), tunnel);
  return Error::New("unknown masquerade URL scheme: " + parsed->scheme);
}

}  // namespace

// Close may already have run, by the owner or on a failure in New, so closing an endpoint has to
// tolerate a second call.
Listener::~Listener() { Close(); }

std::vector<common::net::Addr> Listener::AddrList() const {
  std::vector<common::net::Addr> out;
  for (const auto& e : endpoints_) out.push_back(e->LocalAddr());
  return out;
}

Error Listener::Close() {
  // The endpoints stay in the list after closing, and AddrList goes on asking them for their
  // addresses.
  for (auto& e : endpoints_) e->Close();
  return {};
}

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel,
                                                std::vector<adapter::inbound::Addition> additions,
                                                const config::Hysteria2Server& config) {
  // The tunnel is copied here, not moved, because the masquerade site below needs it too.
  auto base = TRY(NewServerBase(tunnel, std::move(additions), kDefaultInName, constant::Type::kHysteria2,
                                config.MuxOption.value_or(handler::MuxOption{})));
  hy::ObfuscatorPtr obfs;
  if (!config.Obfs.empty()) {
    // The password is checked before the type, so an unknown type without a password is reported
    // as a missing password.
    if (config.ObfsPassword.empty()) return Error::New(std::string(kErrMissingObfsPassword));
    if (config.Obfs != "salamander") return Error::Format("unknown obfs type: {}", config.Obfs);
    obfs = hy::NewSalamander(config.ObfsPassword);
  }
  auto masquerade = TRY(Masquerade(config.Masquerade, tunnel));

  transport::quic::ServerOptions q;
  q.alpn = config.ALPN.empty() ? std::vector<std::string>{std::string(http::kAlpnH3)} : config.ALPN;
  q.datagrams = true;
  q.max_streams = 1024;
  auto tls = TRY(BuildServerTls(config.Tls));
  TRY_VOID(ApplyQuicServerTls(config.Tls.Certificate, config.Tls.PrivateKey, tls, q));
  q.stream_window = config.InitialStreamReceiveWindow > 0 ? config.InitialStreamReceiveWindow : kDefaultStreamWindow;
  q.connection_window =
      config.InitialConnectionReceiveWindow > 0 ? config.InitialConnectionReceiveWindow : kDefaultConnectionWindow;
  q.max_stream_window = config.MaxStreamReceiveWindow;
  q.max_connection_window = config.MaxConnectionReceiveWindow;
  q.sender = hy::SwitchableSenders();

  hy::v2::ServerOptions so;
  // Turns the configured name-to-password pairs around, so that a password leads to its user's
  // name. Users sharing a password end up as one entry, named after the one visited last.
  for (const auto& [name, password] : config.Users) so.users[password] = name;
  so.up = adapter::outbound::StringToBps(config.Up);
  so.down = adapter::outbound::StringToBps(config.Down);
  so.ignore_client_bandwidth = config.IgnoreClientBandwidth;
  // Negative values become 0 before the cast; cast directly, -1 would turn into 4294967295.
  so.cwnd = static_cast<uint32_t>(std::max(config.CWND, 0));
  so.udp_mtu = config.UdpMTU > 0 ? static_cast<size_t>(config.UdpMTU) : hy::v2::kDefaultUdpMtu;
  auto handler = base.handler;
  so.handle = [handler](std::string address, std::string user, common::net::ConnPtr stream) -> Task<void> {
    // Named first: a braced list inside the awaited call trips g++ 12's coroutine lowering.
    std::vector<adapter::inbound::Addition> additions{adapter::inbound::WithInUser(std::move(user))};
    co_await handler->HandleSocket(transport::socks5::ParseAddr(address), stream, std::move(additions));
    stream->Close();
  };
  // Opens one UDP session as a pipe with two ends. The server gets one end at once, while a
  // spawned task feeds the other to the handler and closes it when the handler returns.
  so.listen = [handler](std::string user, common::net::Addr source) -> Task<Result<common::net::PacketConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, flow] = hy::PacketPipe(ex, common::net::Addr{});
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda object, which is gone before
    // the task ends.
    common::runtime::Spawn(
        ex,
        [](handler::ListenerHandlerPtr h, common::net::PacketConnPtr flow, std::string user,
           common::net::Addr source) -> Task<void> {
          handler::SessionMetadata md;
          md.Protocol = "hysteria2";
          md.Source = std::move(source);
          auto ctx = context::WithValue(context::Context::Background(), handler::SessionUser{std::move(user)});
          co_await h->NewPacketConnection(ctx, flow, md);
          flow->Close();
        }(handler, flow, std::move(user), std::move(source)),
        "hysteria2 udp flow");
    co_return server_end;
  };
  auto front = std::make_shared<hy::v2::H3AuthFront>(masquerade);
  auto server = std::make_shared<hy::v2::Server>(std::move(so), front);

  auto l = std::make_shared<Listener>(config);
  l->server_ = server;
  // All addresses share one protocol server and one QUIC configuration: a Listen value of
  // "a:1,b:2" gives two endpoints served by the same object. If the second fails, Close shuts the
  // first.
  for (auto addr : Split(config.Listen, ',')) {
    auto ap = common::net::AddrPort::Parse(addr);
    if (!ap) {
      l->Close();
      return ap.error();
    }
    auto sock = common::net::UdpConn::Listen(common::runtime::IoExecutor(),
                                             asio::ip::udp::endpoint(ap->addr.ToAsio(), ap->port));
    if (!sock) {
      l->Close();
      return sock.error();
    }
    common::net::PacketConnPtr pc = *sock;
    if (obfs) pc = hy::NewObfsPacketConn(pc, obfs);
    auto ep = transport::quic::Server::Listen(pc, q);
    if (!ep) {
      l->Close();
      return ep.error();
    }
    l->endpoints_.push_back(*ep);
    common::runtime::Spawn(server->Serve(*ep), "hysteria2 endpoint");
  }
  return l;
}

}  // namespace hysteria2

Result<constant::InboundListenerPtr> NewHysteria2(Hysteria2Option option) {
  // Reads the option, so it must run before the option is moved into the entry.
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::Hysteria2Server, hysteria2::Listener>>(
      "hysteria2", "Hysteria2", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
