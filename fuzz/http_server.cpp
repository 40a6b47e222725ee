// The HTTP server's request parsing, both versions: the input is what a client sends on one
// connection (HTTP/2 when it opens with the preface). Whatever comes, the server must answer or
// close without crashing, and end once the client has gone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http/server.hpp"
#include "common/net/deadline/pipe.hpp"

namespace {

using namespace ferrox;
namespace http = ferrox::common::http;

Task<http::Response> Answer(http::Request request) {
  http::Response response;
  response.body = request.method + " " + request.target + " " + std::to_string(request.body.size());
  co_return response;
}

const http::ServerPtr& Server() {
  static const http::ServerPtr server = [] {
    http::ServerOptions options;
    options.max_header_bytes = 4096;
    options.max_body_bytes = 4096;
    return http::Server::New(Answer, options);
  }();
  return server;
}

Task<void> Serve(common::net::ConnPtr conn, bool* served) {
  co_await Server()->ServeConn(std::move(conn));
  *served = true;
}

// Reads whatever the server answers, so that its writes never wait on us.
Task<void> Drain(common::net::ConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (r.err) break;
  }
}

Task<void> Send(common::net::ConnPtr conn, std::span<const std::byte> data) {
  co_await conn->Write(data);
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto [client, server_end] = common::net::deadline::Pipe(io.get_executor());
  bool served = false;
  asio::co_spawn(io, Serve(server_end, &served), asio::detached);
  asio::co_spawn(io, Drain(client), asio::detached);
  asio::co_spawn(io, Send(client, std::span(reinterpret_cast<const std::byte*>(data), size)), asio::detached);
  // Deadline timers the server armed would keep run() busy until they fire: run until the server
  // has finished with the connection (bounded), then drop whatever is left.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  if (!served) std::abort();
  io.poll();
  return 0;
}
