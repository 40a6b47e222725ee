// HTTP/1.1 framing for every part that speaks it: the head reader (Beast's parser fed from a Conn
// through a buffer of ours), the head and chunk writers (head.hpp), whole messages, and bodies streamed from one
// connection to another. The parser is driven with put() rather than through an Asio stream so
// that the bytes read past a head stay in our hands (they go with a CONNECT or Upgrade to the
// caller), every read honours the connection's own deadlines, and no coroutine frame is spent per
// read.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "component/http/head.hpp"
#include "component/http/message.hpp"

namespace ferrox::component::http {

namespace bhttp = boost::beast::http;

// Bytes read from a connection and not yet parsed.
class InputBuffer {
 public:
  std::string_view Data() const { return std::string_view(buf_).substr(off_); }
  size_t Size() const { return buf_.size() - off_; }
  void Consume(size_t n);
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // Reads once from `conn`, adding at most `room` bytes. Once the connection has ended, says so
  // again without reading: a socket read after its end of stream may wait for good.
  Task<Error> Fill(common::net::Conn& conn, size_t room = 16 * 1024);
  // The unparsed bytes, handed over (the buffer is empty afterwards).
  std::vector<std::byte> Take();

 private:
  std::string buf_;
  size_t off_ = 0;
  bool ended_ = false;
};

// Why reading a message stopped.
struct ReadStatus {
  boost::system::error_code parse;  // the parser refused the bytes (limits included)
  Error io;                         // the connection failed or ended
  bool ok() const { return !parse && !io; }
};

// Reads until the parser has the whole head. The parser's header limit bounds the buffering. A
// read cut by the connection's deadline loses nothing: the call may be repeated with the same
// parser and buffer.
Task<ReadStatus> ReadHead(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser);
Task<ReadStatus> ReadHead(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser);

// Reads the rest of the message. `raw_limit` (0: none) bounds the bytes of the body as they come on
// the wire, chunk framing and trailers included; passing it is the parser error body_limit.
Task<ReadStatus> ReadBody(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser,
                          size_t raw_limit);
Task<ReadStatus> ReadBody(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser,
                          size_t raw_limit);

// The whole message as it goes on the wire.
std::string Serialize(bhttp::request<bhttp::string_body>& msg);
std::string Serialize(bhttp::response<bhttp::string_body>& msg);

// Copies header fields between Beast's and our representation.
void CopyFields(const bhttp::fields& from, Fields& to);
// Adds `from` to `to`, leaving out the framing fields the serializer writes.
void CopyFields(const Fields& from, bhttp::fields& to);

// A parser whose body is handed out piece by piece (CopyBody) rather than held.
template <bool isRequest>
using StreamParser = bhttp::parser<isRequest, bhttp::buffer_body>;

// How a body goes on the wire.
enum class BodyFraming {
  kNone,        // no body
  kLength,      // as many bytes as the Content-Length the caller wrote says
  kChunked,     // chunked transfer coding, ended by the last chunk
  kUntilClose,  // ended by closing the connection (HTTP/1.0)
};

// How copying a body ended: `read` tells about the source, `write` about the destination.
struct BodyCopy {
  ReadStatus read;
  Error write;
  bool ok() const { return read.ok() && !write; }
};

// Streams the body of the message whose head `parser` has read from `src` to `dst`, framed as
// `framing` (the last chunk included for kChunked); a null `dst` drops it. At most one read's worth
// is held at a time and every write waits for `dst`, so a slow side slows the other. `limit` (0:
// none) bounds the body's bytes as they come on the wire; passing it is the parser error
// body_limit.
Task<BodyCopy> CopyBody(common::net::Conn* dst, BodyFraming framing, common::net::Conn& src, InputBuffer& in,
                        StreamParser<true>& parser, uint64_t limit = 0);
Task<BodyCopy> CopyBody(common::net::Conn* dst, BodyFraming framing, common::net::Conn& src, InputBuffer& in,
                        StreamParser<false>& parser, uint64_t limit = 0);

// Reads the next piece of the body of the message whose head `parser` has read into `out`, taking
// from `src` no more than that piece needs, so that a slow reader slows the sender. The end of the
// body is {0, EOF}; a body cut short by the connection's end is UnexpectedEOF.
Task<IoResult> ReadBodySome(common::net::Conn& src, InputBuffer& in, StreamParser<true>& parser,
                            std::span<std::byte> out);
Task<IoResult> ReadBodySome(common::net::Conn& src, InputBuffer& in, StreamParser<false>& parser,
                            std::span<std::byte> out);

// The sending side of a message whose body goes out as it is produced: a head kept back until the
// first body bytes (or Flush), the body chunked (or raw, for a body ended by closing the
// connection), and the last chunk with its trailers. Writers are serialised, so an end sent from
// another task never splits a chunk. Each send is bounded by `write_timeout` (zero: unbounded).
class BodyStreamWriter {
 public:
  BodyStreamWriter(common::net::ConnPtr conn, bool chunked, Duration write_timeout)
      : conn_(std::move(conn)), chunked_(chunked), write_timeout_(write_timeout) {}
  // The head text (HeadText), sent with the first body bytes, Flush or End.
  void SetHead(std::string head) { head_ = std::move(head); }
  void SetTrailers(Fields trailers) { trailers_ = std::move(trailers); }
  Task<Error> Flush();
  Task<IoResult> Write(std::span<const std::byte> data);
  // The head if still held and the last chunk; once (later calls do nothing).
  Task<Error> End();
  bool Ended() const { return ended_; }
  // Later writes fail, and so does the end: the stream is cut short.
  void Fail() { failed_ = true; }

 private:
  Task<Error> Send(std::string wire);

  common::net::ConnPtr conn_;
  const bool chunked_;
  const Duration write_timeout_;
  common::runtime::AsyncMutex mu_;
  std::string head_;
  bool head_started_ = false;
  Fields trailers_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace ferrox::component::http
