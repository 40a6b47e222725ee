// Carriers that make a proxy stream look like web traffic.
//
// HTTP/2: the stream is the body of one long PUT request and the answer stream that request's
// response body. Client entry: StreamH2Conn over a connection that already speaks TLS with ALPN "h2"
// (or cleartext HTTP/2 by prior knowledge). Server entry: ServeH2 makes an http::Server hand every
// PUT to the path to a handler as a connection.
//
// HTTP/1.1 obfuscation: the first bytes of the stream travel as the body of a made-up request, and
// one response head is skipped at the start of the answer; everything after flows raw. Client entry:
// StreamHTTPConn; server entry: StreamHTTPServerConn over an accepted connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/net/conn.hpp"
#include "component/http/server.hpp"
#include "context/context.hpp"

namespace ferrox::transport::h2 {

namespace net = common::net;
namespace http = component::http;

struct H2Config {
  std::vector<std::string> hosts;  // one is picked at random per connection; never empty
  std::string path;
};

// Starts an HTTP/2 client on `conn`; the request goes out with the first read or write.
Task<Result<net::ConnPtr>> StreamH2Conn(context::ContextPtr ctx, net::ConnPtr conn, H2Config config);

// PUT requests to `path` reach `handle`, one connection each (reads: the request body, writes: the
// response body); the response ends when `handle` returns.
void ServeH2(http::ServerOptions& options, std::string path, std::function<Task<void>(net::ConnPtr)> handle);

struct HTTPConfig {
  std::string method;              // empty: GET
  std::string host;                // used when `headers` has no "Host" values
  std::vector<std::string> path;   // one is picked at random; empty: "/"
  // For each name one value is picked at random; a name without values is not sent.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

// Wraps `conn` without any I/O.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig config);
// The other end: skips the request head the client sends (its body and what follows are the
// stream) and puts a response head in front of the first write.
net::ConnPtr StreamHTTPServerConn(net::ConnPtr conn);

}  // namespace ferrox::transport::h2
