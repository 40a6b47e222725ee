/*
 * Serves HTTP/1.x requests one after another on a connected socket: reads a header, judges the
 * body's size, reads the body, hands both to the routes and writes the reply before it looks for
 * the next request. Bytes read past one message stay in the caller's buffer for the next pass. A
 * request whose body is refused is still answered, but the connection then ends, after a bounded
 * drain.
 */
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "helper/service/http/sessions.hpp"
#include "helper/service/hub/routes.hpp"

namespace ferrox::helper::service::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
// Errors come back as values beside the result, so a client that goes away ends the coroutine by a
// plain return, not an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr size_t kHeaderLimit = 16 * 1024;
// After refusing a body we did not read, the rest of it is read and dropped for a while so that
// closing the socket does not reset the connection before the client has read the reply.
constexpr size_t kDrainLimit = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::optional<std::string> Field(const bhttp::request_header<>& header, bhttp::field name) {
  auto it = header.find(name);
  if (it == header.end()) return std::nullopt;
  return std::string(it->value());
}

hub::Request FromHeader(const bhttp::request_header<>& header) {
  hub::Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.host = Field(header, bhttp::field::host);
  request.origin = Field(header, bhttp::field::origin);
  request.content_type = Field(header, bhttp::field::content_type);
  return request;
}

Task<void> CloseAfterDrain(tcp::socket& socket) {
  boost::system::error_code ec;
  // Ends only our sending side: the client sees the reply finish while its remaining bytes are
  // still taken.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor());
  // Set once, before the loop, so the time covers the whole drain and a client that trickles bytes
  // cannot prolong it.
  deadline.expires_after(kDrainTime);
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    // Whichever finishes first cancels the other; index 1 is the timer.
    auto done = co_await (socket.async_read_some(asio::buffer(sink), kAwait) || deadline.async_wait(kAwait));
    if (done.index() == 1) break;
    auto [read_ec, n] = std::get<0>(done);
    if (read_ec) break;
    drained += n;
  }
  socket.close(ec);
}

}  // namespace

Task<void> ServeHttp1(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the body's size is judged after the header, below
    auto [header_ec, header_n] = co_await bhttp::async_read_header(socket, buffer, parser, kAwait);
    if (header_ec) co_return;

    hub::Request request = FromHeader(parser.get());
    bool body_read = true;
    auto length = parser.content_length();
    // A declared length above the limit is refused before the body is asked for; one equal to the
    // limit is still read.
    if (length && *length > hub::kMaxBody) {
      request.body_error = bhttp::make_error_code(bhttp::error::body_limit).message();
      body_read = false;
    } else if (!parser.is_done()) {
      parser.body_limit(hub::kMaxBody);  // applies to chunked bodies
      auto [body_ec, body_n] = co_await bhttp::async_read(socket, buffer, parser, kAwait);
      if (body_ec == bhttp::error::body_limit) {
        request.body_error = body_ec.message();
        body_read = false;
      } else if (body_ec) {
        co_return;
      }
    }
    if (body_read) request.body = std::move(parser.get().body());

    hub::Reply reply = hub::HandleRequest(request);
    // The unread rest of a refused body would be parsed as the next request's header, so such a
    // connection cannot go on.
    bool keep_alive = body_read && parser.get().keep_alive();
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(reply.status),
                                                  parser.get().version());
    response.set(bhttp::field::content_type, reply.content_type);
    response.keep_alive(keep_alive);
    if (parser.get().method() == bhttp::verb::head) {
      // A HEAD reply states the length the body would have, but carries no body.
      response.content_length(reply.body.size());
    } else {
      response.body() = std::move(reply.body);
      response.prepare_payload();
    }
    auto [write_ec, write_n] = co_await bhttp::async_write(socket, response, kAwait);
    if (write_ec) co_return;
    if (!keep_alive) {
      if (!body_read) co_await CloseAfterDrain(socket);
      co_return;
    }
  }
}

}  // namespace ferrox::helper::service::http
