// Two ends of one loopback TCP connection, and reading a stream to its end, for codec tests that
// run a client and a server layer against each other.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"

namespace ferrox::test {

// The dialed end first, then the accepted one.
inline Task<std::pair<common::net::ConnPtr, common::net::ConnPtr>> LoopbackConnPair() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto listener = *common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto [dialed, accepted] =
      co_await (common::net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<common::net::ConnPtr, common::net::ConnPtr>{*dialed, *accepted};
}

// Everything `c` gives until an error, which goes to `end`. Reads are smaller than most chunks, so
// pending plaintext is handed out in parts.
inline Task<std::vector<std::byte>> ReadToEnd(common::net::Conn& c, Error* end = nullptr) {
  std::vector<std::byte> out;
  std::array<std::byte, 5000> buf;
  for (;;) {
    auto r = co_await c.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      if (end) *end = r.err;
      co_return out;
    }
  }
}

}  // namespace ferrox::test
