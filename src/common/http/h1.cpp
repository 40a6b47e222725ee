#include "common/http/h1.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>

namespace ferrox::common::http::detail {
namespace {

namespace beast = boost::beast;

// The longest chunk header or trailer line taken.
constexpr size_t kMaxPendingLine = 64 * 1024;

template <bool isRequest>
Task<ReadStatus> ReadHeadImpl(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<isRequest>& parser) {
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
Task<ReadStatus> ReadBodyImpl(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<isRequest>& parser,
                              size_t raw_limit) {
  size_t raw = 0;
  for (;;) {
    while (in.Size() > 0 && !parser.is_done()) {
      boost::system::error_code ec;
      size_t n = parser.put(asio::buffer(in.Data().data(), in.Size()), ec);
      in.Consume(n);
      raw += n;
      if (raw_limit && raw > raw_limit) co_return ReadStatus{bhttp::error::body_limit, {}};
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ReadStatus{ec, {}};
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
        parser.put_eof(ec);
        if (!ec && parser.is_done()) co_return ReadStatus{};
        co_return ReadStatus{{}, Error::UnexpectedEOF()};
      }
      co_return ReadStatus{{}, err};
    }
  }
}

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
      sr.consume(total);
    });
  } while (!ec && !sr.is_done());
  return out;
}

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
  off_ += n;
  if (off_ == buf_.size()) {
    std::string().swap(buf_);
    off_ = 0;
  }
}

Task<Error> InputBuffer::Fill(net::Conn& conn, size_t room) {
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + room);
  auto r = co_await conn.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf_.data() + old), room));
  buf_.resize(old + r.n);
  if (r.n > 0) co_return Error{};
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

Task<ReadStatus> ReadHead(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser) {
  return ReadHeadImpl(conn, in, parser);
}
Task<ReadStatus> ReadHead(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser) {
  return ReadHeadImpl(conn, in, parser);
}
Task<ReadStatus> ReadBody(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<true>& parser, size_t raw_limit) {
  return ReadBodyImpl(conn, in, parser, raw_limit);
}
Task<ReadStatus> ReadBody(net::Conn& conn, InputBuffer& in, bhttp::basic_parser<false>& parser, size_t raw_limit) {
  return ReadBodyImpl(conn, in, parser, raw_limit);
}

std::string Serialize(bhttp::request<bhttp::string_body>& msg) { return SerializeImpl(msg); }
std::string Serialize(bhttp::response<bhttp::string_body>& msg) { return SerializeImpl(msg); }

void CopyFields(const bhttp::fields& from, Fields& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

void CopyFields(const Fields& from, bhttp::fields& to) {
  for (const auto& [name, value] : from) {
    if (!IsFramingField(name)) to.insert(name, value);
  }
}

}  // namespace ferrox::common::http::detail
