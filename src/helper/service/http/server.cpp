#include "helper/service/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/server.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "helper/service/http/connection_gate.hpp"
#include "helper/service/hub/os_error.hpp"
#include "helper/service/hub/routes.hpp"

namespace ferrox::helper::service::http {
namespace {

namespace chttp = common::http;
namespace runtime = common::runtime;
namespace net = common::net;
using boost::asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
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

[[noreturn]] void BindFailed(int err) {
  std::fprintf(stderr, "error binding to 127.0.0.1:%u: %s\n", unsigned{kHelperPort},
               hub::OsErrorText(err).c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// Created with SOCK_CLOEXEC (Asio sets no close-on-exec flag), and without address reuse.
int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) BindFailed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kHelperPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, kBacklog) < 0) {
    BindFailed(errno);
  }
  return fd;
}

// The helper's own listening socket as a Listener: bound without address reuse, which the shared
// TCP listener sets.
class HelperListener final : public net::Listener {
 public:
  HelperListener(const Executor& ex, int fd, ConnectionGatePtr gate)
      : acceptor_(ex, tcp::v4(), fd), pause_(ex), fd_(fd), gate_(std::move(gate)) {}

  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
      if (wait_ec) co_return Error::Closed();
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: let running connections finish before accepting again.
          pause_.expires_after(std::chrono::milliseconds(100));
          co_await pause_.async_wait(kAwait);
        }
        continue;
      }
      boost::system::error_code ec;
      tcp::socket socket(acceptor_.get_executor());
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      co_return gate_->Admit(net::TcpConn::Make(std::move(socket)));
    }
  }
  Error Close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    return {};
  }
  net::Addr LocalAddr() const override { return net::TcpAddr(acceptor_.local_endpoint()); }

 private:
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  int fd_;
  ConnectionGatePtr gate_;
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
  auto listener = std::make_shared<HelperListener>(executor, Listen(), gate);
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
