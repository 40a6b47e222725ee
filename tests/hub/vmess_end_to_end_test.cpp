// VMess through the whole engine: curl through the mixed port reaches nginx through a VMess proxy
// to v2ray's server, through a VMess proxy to the engine's own top-level VMess server, and from
// v2ray's VMess client through the engine's named `vmess` listener.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/front_end.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/v2ray_vmess.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

ShellResult CurlVia(const std::string& proxy, const std::string& url) {
  return Shell(fmt::format("curl -s --max-time 10 {} -w '\n%{{http_code}}' {} 2>&1", proxy, url));
}

TEST(VmessEndToEnd, CurlThroughVmessProxiesAndListeners) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  std::string tmpl = (fs::temp_directory_path() / "ferrox-vmess-e2e-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto nginx = std::make_unique<Nginx>(dir);
  uint16_t origin[3];
  for (auto& p : origin) p = nginx->NewPort();
  ASSERT_TRUE(nginx->Start(fmt::format(
      "  server {{ listen 127.0.0.1:{}; listen 127.0.0.1:{}; listen 127.0.0.1:{};\n"
      "    location / {{ return 200 \"origin $server_port\\n\"; }} }}\n",
      origin[0], origin[1], origin[2])));

  const uint16_t v2ray_server = FreePort();
  V2ray server(V2ray::Server(v2ray_server, 0));
  ASSERT_TRUE(server.process().WaitForPort(v2ray_server)) << server.process().Output();

  const uint16_t mixed = FreePort(), top = FreePort(), named = FreePort();
  std::ofstream(dir + "/config.yaml") << fmt::format(R"(mixed-port: {mixed}
bind-address: 127.0.0.1
mode: rule
log-level: info
vmess-config: vmess://top:{uuid}@127.0.0.1:{top}
listeners:
  - {{name: vm-in, type: vmess, listen: 127.0.0.1, port: {named}, users: [{{username: bob, uuid: {uuid}}}]}}
proxies:
  - {{name: to-v2ray, type: vmess, server: 127.0.0.1, port: {v2ray}, uuid: {uuid}, alterId: 0, cipher: aes-128-gcm}}
  - {{name: to-self, type: vmess, server: 127.0.0.1, port: {top}, uuid: {uuid}, alterId: 1, cipher: chacha20-poly1305}}
rules:
  - IN-NAME,DEFAULT-VMESS,DIRECT
  - IN-NAME,vm-in,DIRECT
  - DST-PORT,{o0},to-v2ray
  - DST-PORT,{o1},to-self
  - MATCH,DIRECT
)",
                                                     fmt::arg("mixed", mixed), fmt::arg("uuid", kVmessTestUser),
                                                     fmt::arg("top", top), fmt::arg("named", named),
                                                     fmt::arg("v2ray", v2ray_server), fmt::arg("o0", origin[0]),
                                                     fmt::arg("o1", origin[1]));
  FrontEnd fe;
  ASSERT_TRUE(fe.Accept());
  ASSERT_EQ(fe.Start(dir), "");
  ASSERT_TRUE(WaitForPort(top));
  ASSERT_TRUE(WaitForPort(named));
  auto chains_to = [&](uint16_t port) {
    auto push = fe.WaitPush("request", [port](const json::value& v) {
      return v.as_object().at("metadata").as_object().at("destinationPort") == std::to_string(port).c_str();
    });
    return push ? json::serialize(push->as_object().at("chains")) : std::string("none");
  };

  const std::string proxy = fmt::format("-x http://127.0.0.1:{}", mixed);
  const auto url = [&](int i) { return fmt::format("http://127.0.0.1:{}/", origin[i]); };
  EXPECT_EQ(CurlVia(proxy, url(0)).out, fmt::format("origin {}\n\n200", origin[0]));
  EXPECT_EQ(chains_to(origin[0]), R"(["to-v2ray"])");
  EXPECT_EQ(CurlVia(proxy, url(1)).out, fmt::format("origin {}\n\n200", origin[1]));

  // v2ray's client into the named listener.
  const uint16_t door = FreePort();
  V2ray client(V2ray::Client(door, origin[2], named, 0, "aes-128-gcm"));
  ASSERT_TRUE(client.process().WaitForPort(door)) << client.process().Output();
  EXPECT_EQ(CurlVia("", fmt::format("http://127.0.0.1:{}/", door)).out, fmt::format("origin {}\n\n200", origin[2]));

  nginx.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ferrox::test
