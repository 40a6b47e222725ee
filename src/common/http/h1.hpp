// HTTP/1.1 framing for the client and the server: Beast's parser fed from a Conn through a buffer
// of ours, and Beast's serializer writing a whole message in one Write. The parser is driven with
// put() rather than through an Asio stream so that the bytes read past a request head stay in our
// hands (they go with a CONNECT or Upgrade to the caller), every read honours the connection's own
// deadlines, and no coroutine frame is spent per read.
#pragma once

#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/http/message.hpp"
#include "common/net/conn.hpp"

namespace ferrox::common::http::detail {

namespace bhttp = boost::beast::http;

// Bytes read from a connection and not yet parsed.
class InputBuffer {
 public:
  std::string_view Data() const { return std::string_view(buf_).substr(off_); }
  size_t Size() const { return buf_.size() - off_; }
  void Consume(size_t n);
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // Reads once from `conn`, adding at most `room` bytes.
  Task<Error> Fill(net::Conn& conn, size_t room = 16 * 1024);
  // The unparsed bytes, handed over (the buffer is empty afterwards).
  std::vector<std::byte> Take();

 private:
  std::string buf_;
  size_t off_ = 0;
};

// Why reading a message stopped.
struct ReadStatus {
  boost::system::error_code parse;  // the parser refused the bytes (limits included)
  Error io;                          // the connection failed or ended
  bool ok() const { return !parse && !io; }
};

// Reads until the parser has the whole head. The parser's header limit bounds the buffering.
Task<ReadStatus> ReadHead(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser);
Task<ReadStatus> ReadHead(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser);

// Reads the rest of the message. `raw_limit` (0: none) bounds the bytes of the body as they come on
// the wire, chunk framing and trailers included; passing it is the parser error body_limit.
Task<ReadStatus> ReadBody(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser, size_t raw_limit);
Task<ReadStatus> ReadBody(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser, size_t raw_limit);

// The whole message as it goes on the wire.
std::string Serialize(bhttp::request<bhttp::string_body>& msg);
std::string Serialize(bhttp::response<bhttp::string_body>& msg);

// Copies header fields between Beast's and our representation.
void CopyFields(const bhttp::fields& from, Fields& to);
// Adds `from` to `to`, leaving out the framing fields the serializer writes.
void CopyFields(const Fields& from, bhttp::fields& to);

}  // namespace ferrox::common::http::detail
