#include "transport/trusttunnel/service.hpp"

#include <atomic>
#include <charconv>

#include "common/buf/buffer.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/head.hpp"
#include "log/log.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/trusttunnel/conn.hpp"
#include "transport/trusttunnel/protocol.hpp"

namespace ferrox::transport::trusttunnel {

namespace http = component::http;
using common::net::Addr;
using common::net::ConnPtr;

struct Service::State {
  ServiceOptions options;
  // Set by Close; the serving tasks may outlive the Service, so it lives here.
  std::atomic<bool> closed{false};

  // The user of a request's first Proxy-Authorization field, when it names one with that password.
  std::optional<std::string> Verify(const http::Request& request) const {
    auto field = request.headers.Get("Proxy-Authorization");
    if (!field) return std::nullopt;
    auto creds = ParseBasicAuth(*field);
    if (!creds) return std::nullopt;
    auto it = options.users.find(creds->first);
    if (it == options.users.end() || it->second != creds->second) return std::nullopt;
    return creds->first;
  }

  static void BadRequest(const http::Request& request, std::string_view why) {
    log::Errorln("process connection from {}: {}", request.remote_addr.String(), why);
  }

  // The status a request is refused with (407 or 405), or 0 with its user.
  unsigned Check(const http::Request& request, std::string& user) const {
    auto verified = Verify(request);
    if (!verified) {
      BadRequest(request, "authorization failed");
      return 407;
    }
    if (request.method != "CONNECT") {
      BadRequest(request, "unexpected HTTP method " + request.method);
      return 405;
    }
    user = std::move(*verified);
    return 0;
  }

  using Respond = std::function<Task<Error>(unsigned status)>;

  // One authorised CONNECT: `body` reads the request body and writes the response body once
  // `respond` has sent the status.
  Task<void> Dispatch(const http::Request& request, std::string user, ConnPtr body, Respond respond) const {
    const std::string& target = request.authority;
    log::Debugln("[{}] request from {}", user, request.remote_addr.String());
    log::Debugln("[{}] request to {}", user, target);
    if (target == kIcmpTarget) {
      co_await respond(501);  // no ICMP handler in this engine
      co_return;
    }
    if (target == kCheckTarget) {
      co_await respond(200);
      co_return;
    }
    if (target == kUdpTarget) {
      if (co_await respond(200)) co_return;
      std::vector<std::byte> first(common::buf::kUDPBufferSize);
      auto frame = co_await ReadFrameFrom(*body, first, /*from_client=*/true);
      if (!frame) {
        body->Close();
        log::Errorln("read first packet of {}: {}", request.remote_addr.String(), frame.error().Message());
        co_return;
      }
      first.resize(frame->n);
      Addr destination = Unmapped(frame->addr);
      auto pc = std::make_shared<FramePacketConn>(body, /*client=*/false,
                                                  FramePacketConn::First{std::move(first), std::move(frame->addr)});
      co_await options.on_packets(std::move(pc), TunnelInfo{std::move(user), request.remote_addr, destination});
      co_return;
    }
    auto destination = ParseTarget(target);
    if (!destination) {
      // Nothing could be dialed for it: say so rather than answer 200 and end the stream.
      BadRequest(request, destination.error().Message());
      co_await respond(400);
      co_return;
    }
    if (co_await respond(200)) co_return;
    co_await options.on_stream(std::make_shared<ServerTunnelConn>(std::move(body)),
                               TunnelInfo{std::move(user), request.remote_addr, std::move(*destination)});
  }

  static Addr Unmapped(const Addr& a) {
    if (const auto* ip = a.IP()) return Addr::Udp({ip->addr.Unmap(), ip->port});
    return a;
  }

  // host:port as an IP endpoint (IPv4-mapped addresses as IPv4) or a domain endpoint.
  static Result<Addr> ParseTarget(std::string_view target) {
    auto hp = TRY(common::net::SplitHostPort(target));
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    if (ec != std::errc() || end != hp.port.data() + hp.port.size() || hp.host.empty()) {
      return Error::Format("invalid target {}", target);
    }
    if (auto ip = common::net::IPAddr::TryParse(hp.host)) return Addr::Tcp({ip->Unmap(), port});
    return Addr("tcp", hp.host, port);
  }

  // HTTP/2: every CONNECT is a stream of its own.
  Task<void> OnH2Stream(http::Request request, std::shared_ptr<http::StreamResponder> responder) const {
    std::string user;
    if (unsigned refused = Check(request, user)) {
      responder->Respond(http::Response{.status = refused});
      co_return;
    }
    auto respond = [responder](unsigned status) -> Task<Error> {
      co_return responder->Respond(http::Response{.status = status});
    };
    co_await Dispatch(request, std::move(user), responder->Body(), respond);
  }

  // HTTP/3: as HTTP/2, on the exchange.
  Task<void> OnH3Stream(http::Request request, http::H3ExchangePtr exchange) const {
    std::string user;
    if (unsigned refused = Check(request, user)) {
      co_await exchange->Respond(http::Response{.status = refused});
      co_return;
    }
    auto respond = [exchange](unsigned status) -> Task<Error> {
      co_return co_await exchange->Respond(http::Response{.status = status});
    };
    co_await Dispatch(request, std::move(user), exchange, respond);
  }

  // HTTP/1.1: the connection leaves HTTP with its CONNECT (or absolute-form request).
  Task<void> OnTakeover(http::Takeover t) const {
    ConnPtr conn = t.conn;
    if (!t.rest.empty()) conn = common::net::NewCachedConn(std::move(conn), std::move(t.rest));
    auto respond = [conn](unsigned status) -> Task<Error> {
      const std::string reply = http::TunnelReply(http::kHttp11, status);
      co_return (co_await conn->Write(reply)).err;
    };
    std::string user;
    if (unsigned refused = Check(t.request, user)) {
      co_await respond(refused);
    } else {
      // An HTTP/1.1 CONNECT carries its target in the request line.
      if (t.request.authority.empty() || t.request.method == "CONNECT") t.request.authority = t.request.target;
      co_await Dispatch(t.request, std::move(user), conn, respond);
    }
    conn->Close();
  }
};

Service::Service(ServiceOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  http::ServerOptions o;
  o.tls = state_->options.tls;
  o.http2 = true;
  o.idle_timeout = std::chrono::seconds(30);
  o.stream_route = [](const http::Request& r) { return r.method == "CONNECT"; };
  auto state = state_;
  o.stream_handler = [state](http::Request r, std::shared_ptr<http::StreamResponder> resp) {
    return state->OnH2Stream(std::move(r), std::move(resp));
  };
  o.takeover = [state](http::Takeover t) { return state->OnTakeover(std::move(t)); };
  // Requests that neither tunnel nor leave HTTP are refused the same way.
  auto handler = [state](http::Request r) -> Task<http::Response> {
    std::string user;
    unsigned status = state->Check(r, user);
    co_return http::Response{.status = status ? status : 405};
  };
  server_ = http::Server::New(handler, std::move(o));
}

Service::~Service() { Close(); }

// The serving tasks hold the state, not the Service: it may be gone before they end.
Task<void> Service::Serve(common::net::ListenerPtr listener) {
  return [](std::shared_ptr<State> state, http::ServerPtr server, common::net::ListenerPtr l) -> Task<void> {
    co_await server->Serve(std::move(l));
    // The HTTP server stops accepting only when it is closed or its listener reports closed.
    if (!state->closed.load()) log::Errorln("HTTP server close: {}", Error::Closed().Message());
  }(state_, server_, std::move(listener));
}

void Service::Accept(ConnPtr conn) {
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  common::runtime::Spawn(session_ex, server_->ServeConn(std::move(conn)), "trusttunnel connection");
}

Task<void> Service::ServeQuic(transport::quic::ServerPtr server) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = state_->closed.load();
    if (!closed) quic_.push_back(server);
  }
  if (closed) server->Close();
  return [](std::shared_ptr<State> state, transport::quic::ServerPtr server, bool closed) -> Task<void> {
    if (closed) co_return;
    http::H3ServerOptions o;
    o.handler = [state](http::Request r) -> Task<http::Response> {
      std::string user;
      unsigned status = state->Check(r, user);
      co_return http::Response{.status = status ? status : 405};
    };
    o.stream_handler = [state](http::Request r, http::H3ExchangePtr ex) {
      return state->OnH3Stream(std::move(r), std::move(ex));
    };
    Error err = co_await http::AcceptH3(std::move(server), std::move(o));
    if (!state->closed.load()) log::Errorln("HTTP3 server close: {}", err.Message());
  }(state_, std::move(server), closed);
}

void Service::Close() {
  std::vector<transport::quic::ServerPtr> quic;
  {
    std::lock_guard lock(mu_);
    state_->closed.store(true);
    quic.swap(quic_);
  }
  server_->Close();
  for (auto& s : quic) s->Close();
}

}  // namespace ferrox::transport::trusttunnel
