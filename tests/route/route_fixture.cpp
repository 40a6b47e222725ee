#include "route_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"

namespace ferrox::hub::route::testing {

struct ServeState {
  std::future<void> done;
};

void RouteFixture::Serve(RouterPtr router) {
  Stop();
  auto ex = common::runtime::IoExecutor();
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto listener = common::net::TcpListener::Listen(ex, ep);
  ASSERT_TRUE(listener) << listener.error().Message();
  port_ = listener.value()->LocalAddr().Port();
  server_ = http::Server::New(ServeRouter(std::move(router)));
  state_ = std::make_shared<ServeState>();
  common::net::ListenerPtr l = listener.value();
  state_->done = asio::co_spawn(ex, server_->Serve(l), asio::use_future);
}

void RouteFixture::ServeController(const ControllerOptions& o) {
  Serve(NewRouter(o.is_debug, o.secret, o.doh_server, o.cors));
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
