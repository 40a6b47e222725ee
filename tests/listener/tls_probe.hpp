// A TLS client that sends one request to a server on loopback and collects what comes back, for
// tests of what a prober or a client with bad credentials meets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/net/tcp_conn.hpp"
#include "component/tls/stream.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::testing {

// Sends `request` over TLS (server name "localhost", any certificate) to 127.0.0.1:`port` and reads
// until `want` bytes came back (0: until the server closes); every wait is bounded by 10 seconds
// and running into that bound fails the test.
inline Task<std::string> ProbeTls(uint16_t port, std::string request, size_t want = 0) {
  namespace net = common::net;
  auto tcp = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, transport::testing_ss::Loopback(port));
  EXPECT_TRUE(tcp.has_value());
  if (!tcp) co_return "";
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  auto tls = *component::tls::Stream::Client(*tcp, cfg);
  tls->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
  EXPECT_FALSE((co_await tls->Write(request)).err);
  std::string got;
  std::array<std::byte, 4096> buf;
  while (want == 0 || got.size() < want) {
    IoResult r = co_await tls->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      EXPECT_FALSE(r.err.IsTimeout());
      break;
    }
  }
  tls->Close();
  co_return got;
}

}  // namespace ferrox::listener::testing
