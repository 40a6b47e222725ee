// Shared pieces of the Shadowsocks tests: echo targets on loopback and SOCKS5 addresses. Peer
// processes run through tests/support/peer_process.hpp.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::transport::testing_ss {

namespace net = common::net;

using test::FreePort;
using test::PeerProcess;
using test::RandomPayload;

inline asio::ip::tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The SOCKS5 address of 127.0.0.1:port.
inline std::vector<std::byte> SocksAddr(uint16_t port) {
  return {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte(port >> 8), std::byte(port & 0xff)};
}

using net::ReadFull;

// A TCP echo server on loopback for as long as the test's io_context runs it.
class EchoServer {
 public:
  explicit EchoServer(Executor ex) {
    listener_ = *net::TcpListener::Listen(ex, Loopback(0));
    common::runtime::Spawn(ex, Serve(listener_), "echo server");
  }
  ~EchoServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      common::runtime::Spawn(co_await asio::this_coro::executor, Echo(*c), "echo");
    }
  }
  static Task<void> Echo(net::ConnPtr c) {
    std::array<std::byte, 8192> buf;
    for (;;) {
      auto r = co_await c->Read(buf);
      if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    c->Close();
  }
  std::shared_ptr<net::TcpListener> listener_;
};

// A UDP echo server on loopback.
class UdpEcho {
 public:
  // Port 0 takes an ephemeral one; a given port lets it sit beside a TCP echo of the same number.
  // A given port may be taken by another process's UDP socket: Ok() tells.
  explicit UdpEcho(Executor ex, uint16_t port = 0) {
    auto c = net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), port});
    if (!c) return;
    conn_ = *c;
    common::runtime::Spawn(ex, Serve(conn_), "udp echo");
  }
  ~UdpEcho() {
    if (conn_) conn_->Close();
  }
  bool Ok() const { return conn_ != nullptr; }
  uint16_t Port() const { return conn_->LocalAddr().Port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::UdpConn> c) {
    std::array<std::byte, 65536> buf;
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (r.err) co_return;
      co_await c->WriteTo(std::span(buf).first(r.n), r.from);
    }
  }
  std::shared_ptr<net::UdpConn> conn_;
};

}  // namespace ferrox::transport::testing_ss
