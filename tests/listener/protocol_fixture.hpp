// What the Trojan and VLESS server tests share: a server certificate for "localhost" and
// 127.0.0.1 (as PEM text for our servers, as files for the peers), and an echo through a peer's
// local forwarding port.
#pragma once

#include <string>

#include "common/net/tcp_conn.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::testing {

struct ServerCerts {
  test::TestCA ca;
  test::IssuedCert leaf = ca.IssueLeaf();
  test::TempDir dir;
  std::string cert = dir.Write("cert.pem", ca.ChainPem(leaf));
  std::string key = dir.Write("key.pem", leaf.key_pem);
  std::string root = dir.Write("root.pem", ca.Root().cert_pem);
  // Our servers read PEM text: the files lie outside the safe paths.
  std::string CertPem() const { return ca.ChainPem(leaf); }
  const std::string& KeyPem() const { return leaf.key_pem; }
};

// A stream of `seed`'s bytes through the plain TCP forwarder at `port` must come back unchanged.
inline Task<void> EchoThroughForwarder(uint16_t port, uint32_t seed) {
  auto c = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor,
                                               transport::testing_ss::Loopback(port));
  EXPECT_TRUE(c.has_value());
  if (c) co_await test::ExpectEcho(*c, seed);
}

}  // namespace ferrox::listener::testing
