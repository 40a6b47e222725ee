// The HTTP messages of the one HTTP layer: a request and a response, the same for HTTP/1.1 and
// HTTP/2, for the client and the server. Bodies are held whole: every caller of this layer speaks
// small messages (tests, downloads under a size limit, control requests); streams that outlive a
// message (CONNECT, Upgrade) leave the layer as a connection of their own, and a caller that must
// not hold a body (the HTTP proxy) streams it with the HTTP/1.1 framing of h1.hpp.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/net/addr.hpp"

namespace ferrox::component::http {

class ResponseControl;  // server.hpp

// Header fields in the order they came or were added; names compare without regard to letter case,
// repeats are kept (a caller that must refuse a repeated field counts them).
class Fields {
 public:
  using Field = std::pair<std::string, std::string>;

  Fields() = default;
  Fields(std::initializer_list<Field> fields) : list_(fields) {}

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  size_t Count(std::string_view name) const;
  bool Has(std::string_view name) const { return Count(name) > 0; }
  void Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Field> list_;
};

// Protocol versions as numbers: 10 (HTTP/1.0), 11 (HTTP/1.1), 20 (HTTP/2).
inline constexpr int kHttp10 = 10;
inline constexpr int kHttp11 = 11;
inline constexpr int kHttp2 = 20;

// The User-Agent our HTTP clients send when the caller names none.
inline constexpr std::string_view kDefaultUserAgent = "ferrox-http-client/1.1";

struct Request {
  std::string method = "GET";
  // Client: the absolute URL to fetch ("https://example.com:8443/path?q"). Server: the request
  // target as sent: origin-form ("/path?q"), absolute-form (a proxy request), authority-form
  // (CONNECT) or "*".
  std::string target;
  // Server: the Host field (HTTP/1.1) or :authority (HTTP/2); empty when absent. Client: unused
  // (taken from the URL; a Host field in `headers` overrides it).
  std::string authority;
  int version = kHttp11;
  // HTTP/2 extended CONNECT: the protocol the tunnel speaks (the :protocol field); empty for any
  // other request. A plain CONNECT sends no :scheme and :path.
  std::string protocol;
  // End-to-end fields. The layer writes the framing fields (Content-Length, Transfer-Encoding,
  // Connection) itself; a client request's Host comes from the URL unless set here.
  Fields headers;
  std::string body;

  // Server only. Set when the body was not read whole because it passed the body limit (then
  // `body` is empty): the handler sees it only when the server was asked to hand such requests on.
  Error body_error;
  common::net::Addr remote_addr;
  common::net::Addr local_addr;
  // True when the connection is TLS ("https" for HTTP/2's :scheme).
  bool tls = false;
  // Server only: streaming the response or taking the connection over, where the connection offers
  // it (HTTP/1.1); null elsewhere.
  std::shared_ptr<ResponseControl> control;
  // Server only: becomes true once nobody waits for the answer any more (the client reset the
  // HTTP/2 stream, or the connection was lost), so that a handler can drop work done for it. Null
  // where the layer does not tell (HTTP/1.1: its connection carries one request at a time).
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

struct Response {
  unsigned status = 200;
  int version = kHttp11;
  Fields headers;
  std::string body;
};

// The reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(unsigned status);

// A plain-text response, for refusals the layer itself writes.
Response TextResponse(unsigned status, std::string body);

}  // namespace ferrox::component::http
