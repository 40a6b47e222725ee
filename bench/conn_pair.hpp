// The engine's own TCP connections, dialed and accepted over loopback, for the benchmarks that
// run both ends of a stream in one process.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"

namespace ferrox::bench {

using ConnPair = std::pair<common::net::ConnPtr, common::net::ConnPtr>;

// Runs `ioc` until the pair is connected (and restarts it for the caller).
inline ConnPair LoopbackConnPair(asio::io_context& ioc) {
  using tcp = asio::ip::tcp;
  auto listener = *common::net::TcpListener::Listen(ioc.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto pair = asio::co_spawn(
      ioc,
      [](std::shared_ptr<common::net::TcpListener> l) -> Task<ConnPair> {
        auto dialed = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor, l->LocalEndpoint());
        auto accepted = co_await l->Accept();
        l->Close();
        co_return ConnPair{*dialed, *accepted};
      }(listener),
      asio::use_future);
  ioc.run();
  ioc.restart();
  return pair.get();
}

}  // namespace ferrox::bench
