#include "adapter/outbound/http.hpp"

#include <charconv>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/json/writer.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/handshake.hpp"
#include "component/ca/config.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::adapter::outbound {

namespace {

// Bound on the response head we wait for; a proxy's CONNECT answer is a few hundred bytes.
constexpr size_t kMaxResponseHead = 64 * 1024;

// Control characters and blanks would let a destination name add lines to the request.
bool SafeHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct StatusLine {
  int code = 0;
  std::string status;  // "502 Bad Gateway"
};

Result<StatusLine> ParseStatusLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, 7) != "HTTP/1.") {
    return Error::Format("malformed HTTP response {}", Quote(line));
  }
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code_text = rest.substr(0, rest.find(' '));
  int code = 0;
  auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  if (code_text.size() != 3 || ec != std::errc() || p != code_text.data() + 3 || code < 100) {
    return Error::Format("malformed HTTP status code {}", Quote(code_text));
  }
  return StatusLine{code, std::string(rest)};
}

}  // namespace

Http::Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls)
    : Base(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {}

Task<Result<constant::ConnPtr>> Http::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  StreamBuilder build = [this, ctx, metadata](common::net::ConnPtr c) {
    return StreamConnContext(ctx, std::move(c), *metadata);
  };
  co_return co_await dialStream(ctx, std::move(build));
}

Task<Result<common::net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                           const constant::Metadata& metadata) {
  if (tls_) {
    CO_TRY(auto stream, co_await HandshakeTLS(ctx, c, tls_, addr_));
    c = std::move(stream);
  }
  auto guard = common::net::SetupContextForConn(ctx, c);
  std::vector<std::byte> leftover;
  Error err = co_await shakeHand(metadata, *c, leftover);
  co_await guard->Finish(&err);
  if (err) co_return err;
  if (!leftover.empty()) c = common::net::NewCachedConn(std::move(c), std::move(leftover));
  co_return c;
}

Result<std::string> Http::ConnectRequest(const constant::Metadata& metadata) const {
  if (!SafeHost(metadata.Host)) return Error::Format("invalid host {}", Quote(metadata.Host));
  const std::string target = metadata.RemoteAddress();
  std::map<std::string, std::string> header{
      {"User-Agent", std::string(kDefaultUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  for (const auto& [k, v] : option_.Headers) header[k] = v;
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    std::string cred = option_.UserName + ":" + option_.Password;
    std::string b64;
    common::json::AppendBase64(b64, std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
    header["Proxy-Authorization"] = "Basic " + b64;
  }
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\n", target);
  for (const auto& [k, v] : header) req += fmt::format("{}: {}\r\n", k, v);
  req += "\r\n";
  return req;
}

Task<Error> Http::shakeHand(const constant::Metadata& metadata, common::net::Conn& rw,
                            std::vector<std::byte>& leftover) {
  CO_TRY(std::string req, ConnectRequest(metadata));
  if (IoResult w = co_await rw.Write(req); w.err) co_return w.err;

  std::string head;
  size_t end = std::string::npos;
  std::array<std::byte, 4096> buf;
  while (end == std::string::npos) {
    if (head.size() > kMaxResponseHead) co_return Error::New("malformed HTTP response: head too long");
    IoResult r = co_await rw.Read(buf);
    head.append(reinterpret_cast<const char*>(buf.data()), r.n);
    end = head.find("\r\n\r\n");
    if (r.err && end == std::string::npos) co_return r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
  }
  // Bytes behind the head belong to the tunnel.
  const auto* extra = reinterpret_cast<const std::byte*>(head.data()) + end + 4;
  leftover.assign(extra, reinterpret_cast<const std::byte*>(head.data()) + head.size());

  CO_TRY(StatusLine status, ParseStatusLine(std::string_view(head).substr(0, head.find("\r\n"))));
  if (status.code == 200) co_return Error{};
  if (status.code == 407) co_return Error::New("HTTP need auth");
  if (status.code == 405) co_return Error::New("CONNECT method not allowed by proxy");
  if (status.code >= 500) co_return Error::New(status.status);
  co_return Error::Format("can not connect remote err code: {}", status.code);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  component::tls::ConfigPtr tls;
  if (option.TLS) {
    tls = TRY(NewClientTLSConfig(option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify,
                                 option.Fingerprint, option.Certificate, option.PrivateKey));
  }
  BaseOption base = BaseOptionOf(option.Basic);
  base.DialerProxy = option.Basic.DialerProxy;
  base.Name = option.Name;
  base.Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  base.Type = constant::AdapterType::kHttp;
  auto http = std::make_shared<Http>(base, option, tls);
  auto d = NewDialer(option.Basic, http->DialOptions());
  if (!d) return d.error();
  http->SetDialer(*d);
  return http;
}

}  // namespace ferrox::adapter::outbound
