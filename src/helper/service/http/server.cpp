#include "helper/service/http/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/net/deadline/socket_io.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/server.hpp"
#include "helper/service/http/connection_gate.hpp"
#include "helper/service/hub/os_error.hpp"
#include "helper/service/hub/routes.hpp"

namespace ferrox::helper::service::http {
namespace {

namespace chttp = component::http;
namespace runtime = common::runtime;
namespace net = common::net;
using boost::asio::ip::tcp;
constexpr int kBacklog = 128;

// A local control service has a handful of clients at most; the cap is there for the rest.
constexpr size_t kMaxConnections = 64;
// The front end sends a whole request at once; a generous bound for a slow machine still ends a
// connection that trickles its request or only keeps itself alive.
constexpr auto kRequestTime = std::chrono::seconds(15);
// The front end needs one stream at a time. With the connection cap and the body cap this bounds
// the request bodies held at once: 64 connections x 4 streams x 64 KiB = 16 MiB.
constexpr uint32_t kMaxStreams = 4;
// The front end seldom resets a stream; a client that resets them by the hundred only makes work
// (every reset start is a request read and answered). Past a burst of this many, at this many a
// second, the connection gets a GOAWAY.
constexpr uint64_t kStreamResetBurst = 8;
constexpr uint64_t kStreamResetRate = 1;

[[noreturn]] void BindFailed(const std::string& description) {
  std::fprintf(stderr, "error binding to 127.0.0.1:%u: %s\n", unsigned{kHelperPort}, description.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Opened close-on-exec (Asio sets no such flag, and the engine must not inherit the port), and
// bound without address reuse.
tcp::acceptor Listen(const Executor& ex) {
  const int fd = net::sys::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    const int err = errno;
    BindFailed(fmt::format("{} (os error {})", std::generic_category().message(err), err));
  }
  Result<tcp::acceptor> acceptor = net::detail::AdoptDescriptor<tcp::acceptor>(ex, tcp::v4(), fd);
  if (!acceptor) BindFailed(acceptor.error().Message());
  // The system's own error code: errno on Linux, the Winsock error on Windows.
  boost::system::error_code ec;
  acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), kHelperPort), ec);
  if (!ec) acceptor->listen(kBacklog, ec);
  if (ec) BindFailed(hub::OsErrorText(ec.value()));
  return std::move(*acceptor);
}

// The helper's own listening socket, bound without the address reuse that the shared TCP listener
// sets, accepted from by that listener (connections already queued are taken without a wait each:
// under a crowd, a wait per connection let every newcomer in only after each one queued before it,
// one per turn of the busy threads), and each connection passed through the gate.
class HelperListener final : public net::Listener {
 public:
  HelperListener(const Executor& ex, tcp::acceptor acceptor, ConnectionGatePtr gate)
      : inner_(std::make_shared<net::TcpListener>(net::TcpListener::Private{}, ex, std::move(acceptor))),
        gate_(std::move(gate)) {}

  Task<Result<net::ConnPtr>> Accept() override {
    CO_TRY(net::ConnPtr conn, co_await inner_->Accept());
    co_return gate_->Admit(std::move(conn));
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  const std::shared_ptr<net::TcpListener> inner_;
  const ConnectionGatePtr gate_;
};

hub::Request ToHub(chttp::Request& in) {
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = in.headers.Get(name)) return std::string(*v);
    return std::nullopt;
  };
  hub::Request out;
  out.method = in.method;
  out.target = in.target;
  // HTTP/2 names the host in :authority; a Host field stands in when it is missing.
  out.host = in.version == chttp::kHttp2 && !in.authority.empty() ? std::optional(in.authority) : field("host");
  auto host_field = field("host");
  out.host_ambiguous = in.headers.Count("host") > 1 ||
                       (in.version == chttp::kHttp2 && !in.authority.empty() && host_field && *host_field != in.authority);
  out.origin = field("origin");
  out.origin_ambiguous = in.headers.Count("origin") > 1;
  out.content_type = field("content-type");
  out.body = std::move(in.body);
  if (in.body_error) out.body_error = in.body_error.Message();
  return out;
}

Task<chttp::Response> Answer(ConnectionGatePtr gate, chttp::Request request) {
  ConnectionGate::Answering answering = gate->BeginAnswer(request.remote_addr);
  hub::Request in = ToHub(request);
  // An HTTP/2 client may reset the stream and keep the connection: either ends the work.
  in.client_gone = [&answering, abandoned = request.abandoned] {
    return (abandoned && abandoned->load(std::memory_order_acquire)) || answering.ClientGone();
  };
  in.connection = answering.Connection();
  hub::Reply reply = co_await hub::HandleRequest(std::move(in));
  chttp::Response response;
  response.status = reply.status;
  response.headers.Add("Content-Type", std::move(reply.content_type));
  response.body = std::move(reply.body);
  co_return response;
}

}  // namespace

Task<void> serveRoutes() {
  auto executor = co_await asio::this_coro::executor;
  auto gate = ConnectionGate::New({.max_connections = kMaxConnections, .request_time = kRequestTime});
  runtime::Spawn(executor, gate->EnforceRequestTime(), "helper request time");
  auto listener = std::make_shared<HelperListener>(executor, Listen(executor), gate);
  chttp::ServerOptions options;
  options.max_body_bytes = hub::kMaxBody;
  options.deliver_body_errors = true;  // the routes word the refusal themselves
  options.max_concurrent_streams = kMaxStreams;
  options.stream_reset_burst = kStreamResetBurst;
  options.stream_reset_rate = kStreamResetRate;
  // The gate decides which connections are served; the layer's own cap, which would refuse a
  // newcomer while the connections the gate closed are still winding down, stays out of its way.
  options.max_connections = 2 * kMaxConnections;
  auto server = chttp::Server::New([gate](chttp::Request request) { return Answer(gate, std::move(request)); },
                                   std::move(options));
  co_await server->Serve(listener);
}

}  // namespace ferrox::helper::service::http
