// VLESS over REALITY through the whole engine: curl through the mixed port reaches nginx (TLS)
// through a VLESS proxy with `reality-opts` to the engine's own `vless` listener with a
// `reality-config` whose destination is that nginx; curl straight at the listener gets nginx's
// own page and certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/front_end.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

TEST(VlessRealityEndToEnd, CurlThroughVlessRealityProxyAndListener) {
  FERROX_REQUIRE_PROGRAM("nginx");
  FERROX_REQUIRE_PROGRAM("curl");
  std::string tmpl = (fs::temp_directory_path() / "ferrox-reality-e2e-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  TestCA ca;
  auto leaf = ca.IssueLeaf({.dns_names = {"localhost"}, .common_name = "real-site"});
  std::ofstream(dir + "/site.pem") << ca.ChainPem(leaf);
  std::ofstream(dir + "/site.key") << leaf.key_pem;
  std::ofstream(dir + "/root.pem") << ca.Root().cert_pem;
  auto nginx = std::make_unique<Nginx>(dir + "/nginx");
  const uint16_t site = nginx->NewPort();
  ASSERT_TRUE(nginx->Start(fmt::format(
      "  server {{ listen 127.0.0.1:{} ssl; ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate {}/site.pem;\n"
      "    ssl_certificate_key {}/site.key; location / {{ return 200 \"the real site\\n\"; }} }}\n",
      site, dir, dir)));

  const uint16_t mixed = FreePort(), door = FreePort();
  std::ofstream(dir + "/config.yaml") << fmt::format(R"(mixed-port: {mixed}
bind-address: 127.0.0.1
mode: rule
log-level: info
listeners:
  - name: vl-in
    type: vless
    listen: 127.0.0.1
    port: {door}
    users: [{{username: bob, uuid: 27848739-7e62-4138-9fd3-098a63964b6b}}]
    reality-config:
      dest: 127.0.0.1:{site}
      private-key: lCRGrDCLjWMd8gn9a6vjzdV8x7kKQCMHtMdhWAEv_VA
      short-id: [ab]
      server-names: [localhost]
      proxy: DIRECT
proxies:
  - name: vl-reality
    type: vless
    server: 127.0.0.1
    port: {door}
    uuid: 27848739-7e62-4138-9fd3-098a63964b6b
    servername: localhost
    client-fingerprint: chrome
    reality-opts: {{public-key: 8u7cMsna9kVCp9XtbpDMBHkSQFuViw9nBB8XxOtQCSw, short-id: ab}}
rules:
  - IN-NAME,vl-in,DIRECT
  - MATCH,vl-reality
)",
                                                     fmt::arg("mixed", mixed), fmt::arg("door", door),
                                                     fmt::arg("site", site));
  FrontEnd fe;
  ASSERT_TRUE(fe.Accept());
  ASSERT_EQ(fe.Start(dir), "");
  ASSERT_TRUE(WaitForPort(door));
  ASSERT_TRUE(WaitForPort(mixed));

  auto curl = [&](const std::string& how) {
    return Shell(fmt::format("curl -s --max-time 10 --cacert {}/root.pem {} 2>&1", dir, how)).out;
  };
  EXPECT_EQ(curl(fmt::format("-x http://127.0.0.1:{} https://localhost:{}/", mixed, site)), "the real site\n");
  // The same site is also reached DIRECT: by the listener for the proxied request, and by the
  // REALITY server's first copy of every hello.
  auto chain = fe.WaitPush("request", [site](const json::value& v) {
    return v.as_object().at("metadata").as_object().at("destinationPort") == std::to_string(site).c_str() &&
           json::serialize(v.as_object().at("chains")) == R"(["vl-reality"])";
  });
  EXPECT_TRUE(chain);
  // Without the key the listener is nginx, certificate and all.
  EXPECT_EQ(curl(fmt::format("--resolve localhost:{0}:127.0.0.1 https://localhost:{0}/", door)), "the real site\n");

  nginx.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ferrox::test
