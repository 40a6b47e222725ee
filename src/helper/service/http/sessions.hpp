// One accepted connection, served in the HTTP version its first bytes announce.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/task.hpp"

namespace ferrox::helper::service::http {

// The bytes an HTTP/2 client sends first when it knows the server speaks HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves requests in order on a persistent connection; `buffer` holds bytes already read.
Task<void> ServeHttp1(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);

// Serves an HTTP/2 connection whose preface (and maybe more) is already in `buffer`.
Task<void> ServeHttp2(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);

}  // namespace ferrox::helper::service::http
