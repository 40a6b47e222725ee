/*
 * Opens tunnels through an upstream HTTP proxy. NewHttp builds the adapter from its options, and
 * StreamConnContext then turns a connection already open to the proxy into one that reaches the
 * destination. It adds TLS when a config exists, after which ShakeHand sends the head made by
 * ConnectRequest and judges the answer. Bytes read past that answer come back through `leftover`,
 * so the caller can put them in front of the tunnel.
 */
#include "adapter/outbound/http.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/json/writer.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/handshake.hpp"
#include "component/ca/config.hpp"
#include "component/http/h1.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::adapter::outbound {

namespace {

namespace bhttp = boost::beast::http;

// Bound on the response head we wait for; a proxy's CONNECT answer is a few hundred bytes.
constexpr size_t kMaxResponseHead = 64 * 1024;

// Control characters and blanks would let a destination name add lines to the request.
bool SafeHost(std::string_view host) {
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, pass; as negative signed chars
  // they would fall under the 0x20 test.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // An empty name passes, so a destination known only by its address is not refused here.
  return true;
}

// The response to CONNECT carries no body: a 200 opens the tunnel, whatever its framing fields say.
using ConnectResponseParser = bhttp::response_parser<bhttp::empty_body>;

// Our words for a head the parser refused, naming the first line (or the status code) it came with.
Error MalformedResponse(std::string_view head, const boost::system::error_code& ec) {
  // Tested before a line is cut out: a head over the limit may hold no line end, and quoting it
  // would put the whole input in the message.
  if (ec == bhttp::error::header_limit) return Error::New("malformed HTTP response: head too long");
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (ec == bhttp::error::bad_status) {
    // For "HTTP/1.1 2x0 OK" this leaves "2x0 OK", and the cut at the next blank gives "2x0".
    // Without a blank, npos + 1 wraps to 0 and the whole line is kept.
    std::string_view code = line.substr(line.find(' ') + 1);
    return Error::Format("malformed HTTP status code {}", Quote(code.substr(0, code.find(' '))));
  }
  return Error::Format("malformed HTTP response {}", Quote(line));
}

}  // namespace

Http::Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls)
    : Base(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {}

Task<Result<common::net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                           const constant::Metadata& metadata) {
  // TLS comes before CONNECT so that the request head, credentials included, travels encrypted. A
  // null config means plain TCP to the proxy.
  if (tls_) {
    CO_TRY(auto stream, co_await HandshakeTLS(ctx, c, tls_, addr_));
    c = std::move(stream);
  }
  auto guard = common::net::SetupContextForConn(ctx, c);
  std::vector<std::byte> leftover;
  Error err = co_await ShakeHand(metadata, *c, leftover);
  // Finish receives err by pointer and may replace it, so err is tested only afterwards.
  co_await guard->Finish(&err);
  if (err) co_return err;
  if (!leftover.empty()) c = common::net::NewCachedConn(std::move(c), std::move(leftover));
  co_return c;
}

Result<std::string> Http::ConnectRequest(const constant::Metadata& metadata) const {
  // Refused before anything is built, because the target lands in both the request line and the
  // Host field.
  if (!SafeHost(metadata.Host)) return Error::Format("invalid host {}", Quote(metadata.Host));
  const std::string target = metadata.RemoteAddress();
  std::map<std::string, std::string> header{
      {"User-Agent", std::string(kDefaultUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  // Assignment by key lets a configured header replace the default of the same spelling.
  for (const auto& [k, v] : option_.Headers) header[k] = v;
  // Both parts must be set. User "a" with password "b" gives "a:b" and so "Basic YTpi"; it is
  // stored last and replaces a configured header of that name.
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    std::string cred = option_.UserName + ":" + option_.Password;
    std::string b64;
    common::json::AppendBase64(b64, std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
    header["Proxy-Authorization"] = "Basic " + b64;
  }
  component::http::Fields fields;
  for (auto& [k, v] : header) fields.Add(k, std::move(v));
  std::string req =
      component::http::HeadText(component::http::RequestLine("CONNECT", target, component::http::kHttp11), fields);
  return req;
}

Task<Error> Http::ShakeHand(const constant::Metadata& metadata, common::net::Conn& rw,
                            std::vector<std::byte>& leftover) {
  CO_TRY(std::string req, ConnectRequest(metadata));
  if (IoResult w = co_await rw.Write(req); w.err) co_return w.err;

  component::http::InputBuffer in;
  ConnectResponseParser parser;
  parser.header_limit(kMaxResponseHead);
  // Without this, Beast could refuse the head itself over a large Content-Length, although no body
  // is read here.
  parser.body_limit(boost::none);
  component::http::ReadStatus read = co_await component::http::ReadHead(rw, in, parser);
  // A close before the head is complete must not look like the normal end of a stream.
  if (read.io) co_return read.io.IsEOF() ? Error::UnexpectedEOF() : read.io;
  if (read.parse) co_return MalformedResponse(in.Data(), read.parse);
  // Bytes behind the head belong to the tunnel.
  leftover = in.Take();

  const auto& head = parser.get();
  // Padded to three digits, so a status of 42 is shown as "042".
  const std::string code = fmt::format("{:03d}", head.result_int());
  const std::string status = head.reason().empty() ? code : code + " " + std::string(head.reason());
  // Beast stores HTTP/1.1 as 11, so the division leaves the major version: 10 and 11 pass, 20 is
  // refused.
  if (head.version() / 10 != 1) {
    co_return Error::Format("malformed HTTP response {}",
                            Quote(component::http::VersionText(head.version()) + " " + status));
  }
  if (head.result_int() < 100) co_return Error::Format("malformed HTTP status code {}", Quote(code));
  // Only 200 succeeds; other 2xx codes fail as well. A 204 ends in the last line's message, while
  // a 502 returns its own status text.
  switch (head.result_int()) {
    case 200:
      co_return Error{};
    case 407:
      co_return Error::New("HTTP need auth");
    case 405:
      co_return Error::New("CONNECT method not allowed by proxy");
  }
  if (head.result_int() >= 500) co_return Error::New(status);
  co_return Error::Format("can not connect remote err code: {}", head.result_int());
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  component::tls::ConfigPtr tls;
  if (option.TLS) {
    // Without an SNI the server's configured name is used in its place.
    tls = TRY(NewClientTLSConfig(option.SNI.empty() ? option.Server : option.SNI, option.Cert));
  }
  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
                  .Type = constant::AdapterType::kHttp,
                  .Basic = option.Basic};
  auto http = std::make_shared<Http>(base, option, tls);
  auto d = http->MakeDialer();
  if (!d) return d.error();
  return http;
}

}  // namespace ferrox::adapter::outbound
