// The HTTP/1.1 requests the server serves as streams (ServerOptions::stream_route_http1): the
// request body is read as it comes and the response goes out chunked, then the connection closes.
#pragma once

#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/task.hpp"
#include "component/http/h1.hpp"
#include "component/http/server.hpp"

namespace ferrox::component::http::streamed {

// The head of a response whose body is streamed: chunked (ended by the close for HTTP/1.0), and
// the connection closes after it. Written by hand: the serializer insists on a body, and this one
// has yet to be produced.
std::string StreamHeadText(const Response& head, int version);

// Serves one HTTP/1.1 request as a stream; the connection closes afterwards.
Task<void> ServeStream1(common::net::ConnPtr conn, InputBuffer in,
                        boost::beast::http::request_parser<boost::beast::http::string_body>& parser, Request request,
                        const ServerOptions& opt);

}  // namespace ferrox::component::http::streamed
