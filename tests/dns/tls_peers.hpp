// TLS peers for the encrypted upstream tests: unbound serving DNS over TLS and DNS over HTTPS
// (HTTP/2) with a leaf of the test CA.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>

#include "component/ca/config.hpp"
#include "component/http/fixture.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::dns::testing {

using ferrox::testing::http::IoThread;

// The test CA, trusted by the engine's TLS clients for the whole test program.
inline test::TestCA& TrustedCA() {
  static test::TestCA* ca = [] {
    auto* c = new test::TestCA("ferrox dns test");
    component::ca::AddCertificate(c->Root().cert_pem);
    return c;
  }();
  return *ca;
}

class Unbound {
 public:
  Unbound() : tls_port_(test::FreePort()), https_port_(test::FreePort()) {
    auto leaf = TrustedCA().IssueLeaf();
    std::string cert = dir_.Write("cert.pem", TrustedCA().ChainPem(leaf));
    std::string key = dir_.Write("key.pem", leaf.key_pem);
    std::string conf = dir_.Write("unbound.conf", fmt::format(R"(server:
  interface: 127.0.0.1@{0}
  interface: 127.0.0.1@{1}
  tls-port: {0}
  https-port: {1}
  tls-service-key: "{2}"
  tls-service-pem: "{3}"
  http-endpoint: "/dns-query"
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{4}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  do-ip6: no
  local-zone: "test." static
  local-data: "a.test. 60 IN A 192.0.2.1"
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
remote-control:
  control-enable: no
)",
                                                              tls_port_, https_port_, key, cert, dir_.Path()));
    peer_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{"unbound", "-d", "-c", conf});
    ready_ = peer_->WaitForPort(tls_port_) && peer_->WaitForPort(https_port_);
  }
  bool Ready() const { return ready_; }
  std::string TlsAddr() const { return fmt::format("127.0.0.1:{}", tls_port_); }
  std::string DohURL() const { return fmt::format("https://127.0.0.1:{}/dns-query", https_port_); }

 private:
  test::TempDir dir_;
  uint16_t tls_port_;
  uint16_t https_port_;
  std::unique_ptr<test::PeerProcess> peer_;
  bool ready_ = false;
};

}  // namespace ferrox::dns::testing
