// The HTTP server's request parsing, both versions: the input is what a client sends on one
// connection (HTTP/2 when it opens with the preface). Whatever comes, the server must answer or
// close without crashing, and end once the client has gone.
#include <cstddef>
#include <cstdint>

#include "component/http/server.hpp"
#include "one_conn.hpp"

namespace {

using namespace ferrox;
namespace http = ferrox::component::http;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrox::fuzz::RunOneConn(data, size, [](common::net::ConnPtr conn) { return Server()->ServeConn(std::move(conn)); });
  return 0;
}
