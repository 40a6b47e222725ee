// A small HTTP server for scripts/bench/http: answers every request with "hello\n" over HTTP/1.1
// and cleartext HTTP/2 (prior knowledge) on one loopback port, on one I/O thread.
//   bench_http_server 127.0.0.1:PORT
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp_listener.hpp"
#include "component/http/server.hpp"

using namespace ferrox;
namespace http = ferrox::component::http;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  std::string where = argv[1];
  auto colon = where.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(where.substr(0, colon)),
                             static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
  asio::io_context io;
  auto listener = common::net::TcpListener::Listen(io.get_executor(), ep);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  auto server = http::Server::New([](http::Request) -> Task<http::Response> {
    http::Response response;
    response.headers.Add("Content-Type", "text/plain");
    response.body = "hello\n";
    co_return response;
  });
  asio::co_spawn(io, server->Serve(listener.value()), asio::detached);
  io.run();
}
