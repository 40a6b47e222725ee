// The parts of the tunnel server that its entry (tunnel_server.cpp) and its stream modes
// (tunnel_server_streams.cpp) share: the parsed request and the plain responses.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/net/wrapper_conn.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace bhttp = boost::beast::http;

// The request line and fields, names lower-cased and trimmed, the first of each name kept.
struct TunnelServer::RequestHead {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;
};

namespace detail {

using common::net::ConnPtr;

// Keeps every byte read through it, so that a request that turns out not to be ours can be
// replayed to whoever handles the connection next.
class TeeConn final : public common::net::WrapperConn {
 public:
  explicit TeeConn(ConnPtr inner) : WrapperConn(std::move(inner)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    IoResult r = co_await inner_->Read(buf);
    seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    co_return r;
  }
  std::vector<std::byte> seen;
};

// The connection handed back: `replay` first, then the connection itself.
ConnPtr Replaying(const ConnPtr& conn, std::vector<std::byte> replay);
Task<void> WriteText(common::net::Conn& c, std::string_view text);
// A whole response with a plain-text body (the status text when `text` is empty) that closes the
// connection.
std::string SimpleResponse(unsigned code, std::string_view text);
// The value of field `name` (lower case), empty when absent.
std::string HeaderOf(const TunnelServer::RequestHead& h, const std::string& name);
int64_t NowUnix();

}  // namespace detail

struct TunnelServer::Request {
  using ConnPtr = common::net::ConnPtr;

  ConnPtr raw;
  std::shared_ptr<detail::TeeConn> tee;
  std::vector<std::byte> first;  // the 4 bytes read before the head
  component::http::InputBuffer in;  // what the head parse read beyond the head
  std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> parser;
  RequestHead head;
  common::url::URL url;
  std::string path;  // below the root

  // Every byte read from the connection so far, in order.
  std::vector<std::byte> Replay() const {
    std::vector<std::byte> out = first;
    out.insert(out.end(), tee->seen.begin(), tee->seen.end());
    return out;
  }
  // The connection reading the bytes behind the head first.
  ConnPtr Rest() { return detail::Replaying(raw, in.Take()); }
  std::string Token() const {
    std::string t = detail::HeaderOf(head, "authorization");
    return t.empty() ? url.Query().Get("auth") : t;
  }
};

}  // namespace ferrox::transport::sudoku::obfs::httpmask
