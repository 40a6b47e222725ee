/*
 * Runs a controller router on a loopback port for the route tests and gives them two ways to call
 * it: the curl program and an in-process HTTP client. Serve listens and starts the accept task on
 * the shared I/O executor, keeping its future in the state that Stop waits on. Requests need a
 * server started first, since BaseURL uses the port Serve stored. TearDown stops the server and
 * then drops the client.
 */
#include "route_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/peers.hpp"
#include "context/context.hpp"
#include "hub/route/h2_streams.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route::testing {

struct ServeState {
  std::future<void> done;
};

CurlReply Curl(const std::vector<std::string>& args) {
  // -i puts the response head into the output for parsing. curl's 10 s limit lies below the 20 s
  // given to RunCommand, so curl reports a timeout itself.
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = ferrox::testing::http::RunCommand(argv, std::chrono::seconds(20));
  CurlReply reply;
  reply.exit = run.status;
  std::string_view out = run.out;
  // Interim answers (100 Continue) come before the final head.
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    // Without a complete head, as after a failed connection, the caller gets the exit status and
    // what was parsed so far.
    if (!out.starts_with("HTTP/") || end == std::string_view::npos) return reply;
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    size_t sp = head.find(' ');
    // For "HTTP/1.1 204 No Content" the space is at 8, and the three characters after it give 204.
    reply.status = static_cast<unsigned>(std::atoi(std::string(head.substr(sp + 1, 3)).c_str()));
    if (reply.status >= 100 && reply.status < 200 && out.starts_with("HTTP/")) continue;
    reply.headers = {};
    size_t line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      // The last header line has no line end left in head, so line_end is npos and substr takes
      // the rest.
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    reply.body = std::string(out);
    return reply;
  }
}

void RouteFixture::Serve(RouterPtr router, http::TlsConfigPtr tls) {
  Stop();
  auto ex = common::runtime::IoExecutor();
  // Port 0 lets the system pick a free one, which is read back below.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto listener = common::net::TcpListener::Listen(ex, ep);
  ASSERT_TRUE(listener) << listener.error().Message();
  port_ = listener.value()->LocalAddr().Port();
  http::ServerOptions options;
  options.tls = std::move(tls);
  // Has to come before the router and the options are moved into the server.
  ServeStreamsOverH2(router, options);
  server_ = http::Server::New(ServeRouter(std::move(router)), std::move(options));
  state_ = std::make_shared<ServeState>();
  common::net::ListenerPtr l = listener.value();
  state_->done = asio::co_spawn(ex, server_->Serve(l), asio::use_future);
}

const TunnelPtr& EngineTunnel() {
  // One tunnel for the whole process, so proxies and settings applied in one test are still there
  // in the next.
  static const TunnelPtr t = std::make_shared<tunnel::Tunnel>();
  return t;
}

void RouteFixture::ServeController(const ControllerOptions& o) {
  Serve(NewRouter(EngineTunnel(), o.is_debug, o.secret, o.doh_server, o.cors));
}

std::string RouteFixture::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

Reply RouteFixture::Do(std::string_view method, std::string_view path, std::string body, const HeaderList& headers) {
  if (!client_) {
    http::ClientOptions options;
    options.dial = http::DirectDial();
    client_ = http::Client::New(std::move(options));
  }
  http::Request request;
  request.method = std::string(method);
  request.target = BaseURL() + std::string(path);
  request.body = std::move(body);
  for (const auto& [k, v] : headers) request.headers.Add(k, v);
  auto fut = asio::co_spawn(common::runtime::IoExecutor(),
                            client_->Do(context::Context::Background(), std::move(request)), asio::use_future);
  // Both failure paths record a test failure and return an empty Reply, so callers go on with
  // status and body unset.
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << method << " " << path << ": no answer within 10 s";
    return {};
  }
  auto r = fut.get();
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": " << r.error().Message();
    return {};
  }
  return Reply{r->status, std::move(r->headers), std::move(r->body)};
}

void RouteFixture::Stop() {
  if (server_) server_->Close();
  // Waits for the accept task before the server and state are released. Calling Stop with nothing
  // running does nothing, which Serve relies on.
  if (state_ && state_->done.valid() && state_->done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the server's accept task did not end";
    std::abort();  // it still uses this fixture's objects
  }
  server_.reset();
  state_.reset();
}

void RouteFixture::TearDown() {
  Stop();
  client_.reset();
}

}  // namespace ferrox::hub::route::testing
