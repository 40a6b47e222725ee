// The server side: a session per accepted connection.
#include "transport/http3/h3_session_detail.hpp"

#include "common/runtime/runtime.hpp"

namespace ferrox::component::http {

using detail::H3Session;

// Runs one HTTP/3 session on an accepted QUIC connection, all of it on the session's strand. Setup
// must succeed before the loops start, and Run then holds the task until the session closes; a
// failed Setup closes the connection. The accept loop below spawns one such task per connection.
Task<void> ServeH3(transport::quic::ConnectionPtr conn, H3ServerOptions options) {
  auto session = std::make_shared<H3Session>(conn, true, options.h3);
  session->set_server_options(std::move(options));
  co_await asio::co_spawn(
      session->strand(),
      [session]() -> Task<void> {
        if (Error err = co_await session->Setup()) {
          session->Fail(err, kH3InternalError);
          co_return;
        }
        session->StartLoops();
        co_await session->Run();
      },
      asio::use_awaitable);
}

Task<Error> AcceptH3(transport::quic::ServerPtr server, H3ServerOptions options) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return c.error();
    // Passes a copy of `options`, since the loop needs them again.
    common::runtime::Spawn((*c)->GetExecutor(), ServeH3(*c, options), "http3 connection");
  }
}

Task<void> ServeH3(transport::quic::ServerPtr server, H3ServerOptions options) {
  co_await AcceptH3(std::move(server), std::move(options));
}

}  // namespace ferrox::component::http
