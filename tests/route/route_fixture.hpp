// A controller router served on 127.0.0.1 with an ephemeral port, on the engine's I/O threads, and
// a client to send it one request at a time. Every wait is bounded; TearDown closes the server and
// waits (bounded) for its accept task to end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "common/runtime/runtime.hpp"
#include "component/http/client.hpp"
#include "component/http/server.hpp"
#include "hub/route/router.hpp"
#include "hub/route/server.hpp"
#include "support/co_run.hpp"

namespace ferrox::hub::route::testing {

struct Reply {
  unsigned status = 0;  // 0: no answer (the test has failed already)
  http::Fields headers;
  std::string body;

  // The first value of header `name`, "" when absent.
  std::string Header(std::string_view name) const { return std::string(headers.Get(name).value_or("")); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

using ferrox::testing::RunOnEngine;

// Runs curl with `args` (after "-sS -i --max-time 10"), bounded; the answer's last head and body.
// `exit` is curl's exit status (-1 when it was killed at the limit).
struct CurlReply : Reply {
  int exit = -1;
};
CurlReply Curl(const std::vector<std::string>& args);

// The routing core of the engine under test: one for the whole test program, as `core` has one.
const TunnelPtr& EngineTunnel();

// The settings of the controller's router (NewRouter).
struct ControllerOptions {
  bool is_debug = false;
  std::string secret;
  std::string doh_server;
  route::Cors cors;
};

class RouteFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Serves `router` (replacing what was served before); over TLS (HTTP/2 or HTTP/1.1 by ALPN) when
  // `tls` is set.
  void Serve(RouterPtr router, http::TlsConfigPtr tls = nullptr);
  // Serves the controller's whole router: CORS, authentication, every mounted route.
  void ServeController(const ControllerOptions& options = {});

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // Sends one request for `path` ("/proxies?x=1") and returns the whole answer, or fails the test
  // after 10 s. The body's Content-Type, when wanted, goes in `headers`.
  Reply Do(std::string_view method, std::string_view path, std::string body = {}, const HeaderList& headers = {});
  Reply Get(std::string_view path, const HeaderList& headers = {}) { return Do("GET", path, {}, headers); }

 private:
  void Stop();

  http::ServerPtr server_;
  std::shared_ptr<struct ServeState> state_;
  http::ClientPtr client_;
  uint16_t port_ = 0;
};

}  // namespace ferrox::hub::route::testing
