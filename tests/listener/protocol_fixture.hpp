// What the TLS server tests (Trojan, VLESS, AnyTLS) share: a server certificate for "localhost"
// and 127.0.0.1 (as PEM text for our servers, as files for the peers), an echo through a peer's
// local forwarding port, a one-user record, and the check of which records a server accepts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "listener/fixture.hpp"
#include "common/net/tcp_conn.hpp"
#include "listener/config/parts.hpp"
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

// The TLS keys of a server record, wherever the record keeps them.
template <typename Record>
config::TlsKeys& TlsOf(Record& r) {
  if constexpr (requires { r.Stream.Tls; }) {
    return r.Stream.Tls;
  } else if constexpr (requires { r.Tls; }) {
    return r.Tls;
  } else {
    return r;
  }
}

// Gives a server record the certificate of `certs`.
template <typename Record>
void SetCerts(Record& r, const ServerCerts& certs) {
  TlsOf(r).Certificate = certs.CertPem();
  TlsOf(r).PrivateKey = certs.KeyPem();
}

// A server record on an ephemeral loopback port with one user (a name and a password) and the
// certificate of `certs`.
template <typename Record>
Record OneUserRecord(const ServerCerts& certs, std::string_view user, std::string_view password) {
  Record r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = {{std::string(user), std::string(password)}};
  SetCerts(r, certs);
  return r;
}

// Each record with an empty text must listen (it is closed again); each other one must be refused
// with that text.
template <typename Listener, typename Record>
void ExpectListens(const std::vector<std::pair<Record, std::string>>& cases) {
  for (const auto& [record, error] : cases) {
    auto l = Listener::New(DirectTunnel(), {}, record);
    if (error.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      CloseAndWait(*l);
    } else {
      ASSERT_FALSE(l) << error;
      EXPECT_EQ(l.error().Message(), error);
    }
  }
}

}  // namespace ferrox::listener::testing
