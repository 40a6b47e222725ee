// Peers for the HTTP carriers' tests: a dial of a loopback port, and nginx as a TLS HTTP/2 front end
// that passes every request on over cleartext HTTP/2 (its gRPC proxying, which streams both bodies)
// to a server of ours.
#pragma once

#include <fstream>
#include <memory>

#include "common/net/tcp_conn.hpp"
#include "component/ca/cert_pool.hpp"
#include "component/http/h2_connector.hpp"
#include "component/tls/config.hpp"
#include "support/nginx.hpp"
#include "support/test_ca.hpp"

namespace ferrox::test {

inline component::http::ConnDial LoopbackDial(uint16_t port) {
  return [port](const context::ContextPtr&) -> Task<Result<common::net::ConnPtr>> {
    auto c = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor,
                                                 {asio::ip::make_address("127.0.0.1"), port});
    if (!c) co_return c.error();
    co_return common::net::ConnPtr(*c);
  };
}

class H2Front {
 public:
  // Starts nginx on a port of its own in front of 127.0.0.1:`upstream`; false when it did not come up.
  bool Start(uint16_t upstream) {
    auto leaf = ca_.IssueLeaf();
    std::ofstream(nginx_.Dir() + "/cert.pem") << ca_.ChainPem(leaf);
    std::ofstream(nginx_.Dir() + "/key.pem") << leaf.key_pem;
    port_ = nginx_.NewPort();
    return nginx_.Start(fmt::format(
        "server {{ listen 127.0.0.1:{} ssl http2; client_max_body_size 0; ssl_certificate {}/cert.pem;\n"
        "  ssl_certificate_key {}/key.pem; location / {{ grpc_pass grpc://127.0.0.1:{}; }} }}\n",
        port_, nginx_.Dir(), nginx_.Dir(), upstream));
  }
  uint16_t Port() const { return port_; }
  // A client TLS configuration that trusts the front end's certificate (issued for "localhost").
  std::shared_ptr<component::tls::Config> ClientTls() const {
    auto config = std::make_shared<component::tls::Config>();
    config->root_cas = component::ca::CertPool::New();
    config->root_cas->AddCert(ca_.Root().cert);
    return config;
  }

 private:
  TestCA ca_;
  Nginx nginx_;
  uint16_t port_ = 0;
};

}  // namespace ferrox::test
