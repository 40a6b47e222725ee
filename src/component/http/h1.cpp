/*
 * Moves HTTP/1.1 messages between connections and Beast parsers, with an InputBuffer between the
 * two that keeps what the parser has not taken. The reading loops share one shape: put buffered
 * bytes into the parser, consume what it accepted, and call Fill only when it can go no further.
 * The head must be read first, with the same parser and buffer then passed to the body functions,
 * since both carry state across calls. On the sending side, BodyStreamWriter passes its writes
 * through Send under one mutex, which keeps the head first and chunks whole.
 */
#include "component/http/h1.hpp"

#include <cstring>

#include <fmt/format.h>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>

#include "common/buf/pooled_buffer.hpp"

namespace ferrox::component::http {
namespace {

namespace beast = boost::beast;

// The longest chunk header or trailer line taken.
constexpr size_t kMaxPendingLine = 64 * 1024;

// Parses what is already buffered before touching the connection, so a head that came along with
// an earlier read costs no new one. If 100 bytes of a 160-byte head are there, the first put
// reports need_more, Fill appends the rest and the second put sees all 160. An end of the
// connection comes back as the io error EOF, whether or not part of a head had arrived.
template <bool isRequest>
Task<ReadStatus> ReadHeadImpl(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<isRequest>& parser) {
  for (;;) {
    if (in.Size() > 0) {
      boost::system::error_code ec;
      // Beast parses a head only when it is whole in one buffer; until then it consumes nothing.
      size_t n = parser.put(asio::buffer(in.Data().data(), in.Size()), ec);
      in.Consume(n);
      // A head can be whole and still refused (a Content-Length over the body limit).
      if (ec && ec != bhttp::error::need_more) co_return ReadStatus{ec, {}};
      if (parser.is_header_done()) co_return ReadStatus{};
    }
    Error err = co_await in.Fill(conn);
    if (err) co_return ReadStatus{{}, err};
  }
}

template <bool isRequest>
Task<ReadStatus> ReadBodyImpl(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<isRequest>& parser,
                              size_t raw_limit) {
  size_t raw = 0;
  for (;;) {
    while (in.Size() > 0 && !parser.is_done()) {
      boost::system::error_code ec;
      size_t n = parser.put(asio::buffer(in.Data().data(), in.Size()), ec);
      in.Consume(n);
      raw += n;
      // The limit is on wire bytes, not payload: "hello" sent as one chunk plus a plain last chunk
      // takes 3 + 5 + 2 + 5 = 15 bytes, so a limit of 10 refuses it. This is tested before
      // is_done, so a body that completes over the limit fails too.
      if (raw_limit && raw > raw_limit) co_return ReadStatus{bhttp::error::body_limit, {}};
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ReadStatus{ec, {}};
      // No progress and no error: leave the loop for more input instead of spinning on the same
      // bytes.
      if (n == 0) break;
    }
    if (parser.is_done()) co_return ReadStatus{};
    // Beast takes a chunk header or a trailer line only whole, so bytes can pile up here unparsed:
    // they count against the limit as soon as they arrive, and no line may grow without bound.
    if ((raw_limit && raw + in.Size() > raw_limit) || in.Size() > kMaxPendingLine) {
      co_return ReadStatus{bhttp::error::body_limit, {}};
    }
    Error err = co_await in.Fill(conn);
    if (err) {
      if (err.IsEOF()) {
        // A body that runs to the end of the connection ends here; any other is cut short.
        boost::system::error_code ec;
        // put_eof lets the parser judge the end: with 60 of 100 Content-Length bytes read, or no
        // last chunk yet, it reports an error, while a body without either framing becomes done.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) co_return ReadStatus{};
        co_return ReadStatus{{}, Error::UnexpectedEOF()};
      }
      co_return ReadStatus{{}, err};
    }
  }
}

// Collects the serializer's output in one string. Nothing here sets Content-Length or
// Transfer-Encoding, so `msg` must already carry the framing that fits its body.
template <bool isRequest>
std::string SerializeImpl(bhttp::message<isRequest, bhttp::string_body>& msg) {
  bhttp::serializer<isRequest, bhttp::string_body> sr(msg);
  std::string out;
  out.reserve(256 + msg.body().size());
  boost::system::error_code ec;
  do {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      // The serializer moves on only when told its buffers were used; without this, next would
      // offer the same bytes again.
      sr.consume(total);
    });
  } while (!ec && !sr.is_done());
  return out;
}

// One piece of a streamed body, with room before it for a chunk-size line and after it for the
// chunk's CRLF, so that a chunk goes out in one write.
constexpr size_t kChunkFront = 18;  // up to 16 hex digits and CRLF
// Front, piece and CRLF together make exactly 32 KiB: 18 + 32748 + 2 = 32768.
constexpr size_t kChunkPiece = 32 * 1024 - kChunkFront - 2;

// `front` is the start of the storage and the n payload bytes already lie kChunkFront after it.
// The size line is written backwards from the payload so the two touch: for n = 32748, four hex
// digits and CRLF take 6 bytes and the write starts at front + 12. n must not be 0, because a
// chunk of size zero ends the body.
Task<Error> WritePiece(common::net::Conn& dst, BodyFraming framing, std::byte* front, size_t n) {
  std::byte* data = front + kChunkFront;
  if (framing != BodyFraming::kChunked) co_return (co_await dst.Write(std::span<const std::byte>(data, n))).err;
  const std::string size_line = ChunkSizeLine(n);
  std::byte* start = data - size_line.size();
  std::memcpy(start, size_line.data(), size_line.size());
  std::memcpy(data + n, kChunkEnd.data(), kChunkEnd.size());
  co_return (co_await dst.Write(std::span<const std::byte>(start, size_line.size() + n + kChunkEnd.size()))).err;
}

// Only chunked framing has an end marker to send. CopyBodyImpl calls this only once the parser is
// done, so a body that failed midway never looks complete to a chunked receiver.
Task<Error> FinishBody(common::net::Conn* dst, BodyFraming framing) {
  if (!dst || framing != BodyFraming::kChunked) co_return Error{};
  co_return (co_await dst->Write(kLastChunk)).err;
}

// Each pass decodes into one pooled piece, writes it out, and reads from `src` only if the input
// ran dry. Decoded bytes are therefore forwarded before the next wait, even when they fill little
// of the piece.
template <bool isRequest>
Task<BodyCopy> CopyBodyImpl(common::net::Conn* dst, BodyFraming framing, common::net::Conn& src, InputBuffer& in,
                            StreamParser<isRequest>& parser, uint64_t limit) {
  // A message without a body is done right after its head, yet a chunked destination still needs
  // its last chunk.
  if (parser.is_done()) co_return BodyCopy{{}, co_await FinishBody(dst, framing)};
  auto storage = common::buf::PooledBuffer::Get(kChunkFront + kChunkPiece + 2);
  char* const piece = reinterpret_cast<char*>(storage.data()) + kChunkFront;
  uint64_t raw = 0;
  for (;;) {
    auto& body = parser.get().body();
    // Parsing advances body.data and shrinks body.size, so both are reset for each piece;
    // kChunkPiece - body.size is then the number of decoded bytes.
    body.data = piece;
    body.size = kChunkPiece;
    bool starved = in.Size() == 0;
    while (!starved && !parser.is_done() && body.size > 0) {
      boost::system::error_code ec;
      const size_t n = parser.put(asio::buffer(in.Data().data(), in.Size()), ec);
      in.Consume(n);
      raw += n;
      // Returns before the current piece is written, but earlier pieces may already have reached
      // `dst`.
      if (limit && raw > limit) co_return BodyCopy{{bhttp::error::body_limit, {}}, {}};
      if (ec == bhttp::error::need_buffer) break;  // the piece is full
      if (ec && ec != bhttp::error::need_more) co_return BodyCopy{{ec, {}}, {}};
      // Starved means that only new input can help: the parser wants more, or took nothing from a
      // partial chunk header. A full piece leaves it false unless the input also ran out, and the
      // loop then continues without a read.
      if (ec || n == 0) starved = true;
      if (in.Size() == 0) starved = true;
    }
    if (const size_t got = kChunkPiece - body.size; got > 0 && dst) {
      if (Error err = co_await WritePiece(*dst, framing, storage.data(), got)) co_return BodyCopy{{}, err};
    }
    if (parser.is_done()) co_return BodyCopy{{}, co_await FinishBody(dst, framing)};
    if (!starved) continue;
    // Beast takes a chunk header or a trailer line only whole: no such line may grow without bound.
    if (in.Size() > kMaxPendingLine) co_return BodyCopy{{bhttp::error::body_limit, {}}, {}};
    if (Error err = co_await in.Fill(src)) {
      if (!err.IsEOF()) co_return BodyCopy{{{}, err}, {}};
      // A body that runs to the end of the connection ends here; any other is cut short.
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) co_return BodyCopy{{{}, Error::UnexpectedEOF()}, {}};
      co_return BodyCopy{{}, co_await FinishBody(dst, framing)};
    }
  }
}

// Decodes straight into `out` and returns as soon as there is at least one byte, without waiting
// to fill it. Passes that yield only framing, such as a chunk header, loop on, so {0, no error} is
// returned only for an empty `out`.
template <bool isRequest>
Task<IoResult> ReadBodySomeImpl(common::net::Conn& src, InputBuffer& in, StreamParser<isRequest>& parser,
                                std::span<std::byte> out) {
  if (out.empty()) co_return IoResult{};
  for (;;) {
    if (parser.is_done()) co_return IoResult{0, Error::EOF_()};
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    while (in.Size() > 0 && !parser.is_done() && body.size > 0) {
      boost::system::error_code ec;
      const size_t n = parser.put(asio::buffer(in.Data().data(), in.Size()), ec);
      in.Consume(n);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more || n == 0) break;
      if (ec) co_return IoResult{out.size() - body.size, Error::New(ec.message())};
    }
    const size_t got = out.size() - body.size;
    // The parser outlives this call but `out` belongs to the caller, so the pointer to it is
    // dropped before returning or waiting.
    body.data = nullptr;
    body.size = 0;
    if (got > 0) co_return IoResult{got, {}};
    // The last chunk can finish the body without yielding data; the top of the loop then reports
    // EOF.
    if (parser.is_done()) continue;
    // Beast takes a chunk header or a trailer line only whole: no such line may grow without bound.
    if (in.Size() > kMaxPendingLine) co_return IoResult{0, Error::New("http: chunk line too long")};
    if (Error err = co_await in.Fill(src)) {
      if (!err.IsEOF()) co_return IoResult{0, err};
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) co_return IoResult{0, Error::UnexpectedEOF()};
    }
  }
}

// Matches without regard to case, so "Content-Length" and "content-length" are both held back.
bool IsFramingField(std::string_view name) {
  for (std::string_view f : {"content-length", "transfer-encoding", "connection", "keep-alive"}) {
    if (name.size() == f.size() && beast::iequals(name, f)) return true;
  }
  return false;
}

}  // namespace

// An emptied buffer gives its storage back: a connection that waits for its next request, or
// that became a tunnel, must not hold the 16 KiB its reads asked room for.
void InputBuffer::Consume(size_t n) {
  // `n` must not exceed Size(). Views obtained from Data() may dangle after this, as the storage
  // can be released.
  off_ += n;
  if (off_ == buf_.size()) {
    std::string().swap(buf_);
    off_ = 0;
  }
}

Task<Error> InputBuffer::Fill(common::net::Conn& conn, size_t room) {
  if (ended_) co_return Error::EOF_();
  // Unread bytes are moved to the front only once at least half the buffer is used up, which keeps
  // the copying small: with 16384 bytes held, 10000 consumed moves 6384, while 4000 consumed moves
  // nothing.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + room);
  auto r = co_await conn.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf_.data() + old), room));
  // Cuts the buffer back to what arrived, also after a failed read: 100 old bytes, room for 16384
  // and 500 read leave 600.
  buf_.resize(old + r.n);
  if (r.n > 0) co_return Error{};
  // A read of zero bytes without an error counts as the end. Other errors, such as a passed
  // deadline, leave ended_ unset so that Fill can be called again.
  ended_ = !r.err || r.err.IsEOF();
  co_return r.err ? r.err : Error::EOF_();
}

std::vector<std::byte> InputBuffer::Take() {
  auto data = Data();
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(data.data()),
                             reinterpret_cast<const std::byte*>(data.data()) + data.size());
  std::string().swap(buf_);
  off_ = 0;
  return out;
}

// These overloads are plain functions that hand on the template's task, so they add no coroutine
// frame. The arguments are held by reference and must outlive the task.
Task<ReadStatus> ReadHead(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser) {
  return ReadHeadImpl(conn, in, parser);
}
Task<ReadStatus> ReadHead(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser) {
  return ReadHeadImpl(conn, in, parser);
}
Task<ReadStatus> ReadBody(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser,
                          size_t raw_limit) {
  return ReadBodyImpl(conn, in, parser, raw_limit);
}
Task<ReadStatus> ReadBody(common::net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser,
                          size_t raw_limit) {
  return ReadBodyImpl(conn, in, parser, raw_limit);
}

std::string Serialize(bhttp::request<bhttp::string_body>& msg) { return SerializeImpl(msg); }
std::string Serialize(bhttp::response<bhttp::string_body>& msg) { return SerializeImpl(msg); }

Task<BodyCopy> CopyBody(common::net::Conn* dst, BodyFraming framing, common::net::Conn& src, InputBuffer& in,
                        StreamParser<true>& parser, uint64_t limit) {
  return CopyBodyImpl(dst, framing, src, in, parser, limit);
}
Task<BodyCopy> CopyBody(common::net::Conn* dst, BodyFraming framing, common::net::Conn& src, InputBuffer& in,
                        StreamParser<false>& parser, uint64_t limit) {
  return CopyBodyImpl(dst, framing, src, in, parser, limit);
}

Task<IoResult> ReadBodySome(common::net::Conn& src, InputBuffer& in, StreamParser<true>& parser,
                            std::span<std::byte> out) {
  return ReadBodySomeImpl(src, in, parser, out);
}
Task<IoResult> ReadBodySome(common::net::Conn& src, InputBuffer& in, StreamParser<false>& parser,
                            std::span<std::byte> out) {
  return ReadBodySomeImpl(src, in, parser, out);
}

// The caller must hold mu_. The head is joined to the first bytes so both leave in one write, and
// it is marked started beforehand, so a failed write never sends it twice.
Task<Error> BodyStreamWriter::Send(std::string wire) {
  if (failed_) co_return Error::New("http: stream failed");
  if (!head_started_) {
    head_started_ = true;
    wire.insert(0, head_);
    std::string().swap(head_);
  }
  if (wire.empty()) co_return Error{};
  conn_->SetWriteDeadline(write_timeout_ == Duration::zero() ? common::net::kNoDeadline
                                                             : common::net::DeadlineAfter(write_timeout_));
  auto r = co_await conn_->Write(wire);
  // Part of a chunk may be on the wire after a failed write, so nothing more may follow it.
  if (r.err) failed_ = true;
  co_return r.err;
}

Task<Error> BodyStreamWriter::Flush() {
  auto guard = co_await mu_.ScopedLock();
  if (head_started_) co_return Error{};
  co_return co_await Send({});
}

Task<IoResult> BodyStreamWriter::Write(std::span<const std::byte> data) {
  auto guard = co_await mu_.ScopedLock();
  if (ended_) co_return IoResult{0, Error::Closed()};
  // An empty chunk would read as the end of the body, so empty data sends nothing.
  if (data.empty()) co_return IoResult{};
  std::string wire;
  wire.reserve(data.size() + 32);
  if (chunked_) wire = ChunkSizeLine(data.size());
  wire.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (chunked_) wire += kChunkEnd;
  Error err = co_await Send(std::move(wire));
  // On failure the count is 0, even though some bytes may have gone out.
  co_return IoResult{err ? 0 : data.size(), err};
}

Task<Error> BodyStreamWriter::End() {
  auto guard = co_await mu_.ScopedLock();
  // Set under the lock and before sending: a Write that was waiting gets Closed, and a failed end
  // is not tried again.
  if (ended_.exchange(true)) co_return Error{};
  // Without chunking the wire text is empty, so Send writes only a head still held back.
  co_return co_await Send(chunked_ ? LastChunkText(trailers_) : std::string());
}

void CopyFields(const bhttp::fields& from, Fields& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

// insert keeps repeated names as separate fields, so two Set-Cookie entries both survive.
void CopyFields(const Fields& from, bhttp::fields& to) {
  for (const auto& [name, value] : from) {
    if (!IsFramingField(name)) to.insert(name, value);
  }
}

}  // namespace ferrox::component::http
