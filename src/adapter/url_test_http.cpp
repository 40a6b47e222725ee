// The URL test's HTTP exchange on the engine's HTTP layer: HEAD requests over the one connection the
// proxy dialed, kept alive so the unified-delay measurement can ask a second time.
#include <utility>

#include "adapter/adapter.hpp"
#include "component/http/client.hpp"

namespace ferrox::adapter {
namespace {

using ConnSlot = std::shared_ptr<common::net::ConnPtr>;

// Hands out the dialed connection once; a client that needs another has lost it.
Task<Result<common::net::ConnPtr>> TakeConn(ConnSlot slot) {
  if (!*slot) co_return Error::New("the URL test connection was closed");
  co_return std::exchange(*slot, nullptr);
}

class HttpURLTestClient final : public URLTestClient {
 public:
  HttpURLTestClient(common::net::ConnPtr conn, std::string url) : url_(std::move(url)) {
    ConnSlot slot = std::make_shared<common::net::ConnPtr>(std::move(conn));
    component::http::ClientOptions options;
    options.dial = [slot](const context::ContextPtr&, const std::string&, uint16_t) { return TakeConn(slot); };
    options.max_redirects = 0;
    options.max_idle_per_host = 1;
    client_ = component::http::Client::New(std::move(options));
  }

  Task<Result<int>> Head(context::ContextPtr ctx) override {
    component::http::Request request;
    request.method = "HEAD";
    request.target = url_;
    auto response = co_await client_->Do(std::move(ctx), std::move(request));
    if (!response) co_return response.error();
    co_return static_cast<int>(response->status);
  }

 private:
  std::string url_;
  component::http::ClientPtr client_;
};

}  // namespace

std::unique_ptr<URLTestClient> NewHTTPURLTestClient(common::net::ConnPtr conn, const std::string& url) {
  return std::make_unique<HttpURLTestClient>(std::move(conn), url);
}

}  // namespace ferrox::adapter
