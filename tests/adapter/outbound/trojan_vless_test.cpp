// The Trojan and VLESS entries: what builds and what is refused (with the entry's texts), VLESS's
// flow and UDP-form rules, its destination forms, and Vision's refusal without TLS beneath it.
#include <gtest/gtest.h>

#include "adapter/outbound/trojan.hpp"
#include "adapter/outbound/vless.hpp"
#include "adapter/parser.hpp"
#include "adapter/peers.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "transport/socks_test_util.hpp"

namespace ferrox::adapter::outbound {
namespace {

Result<std::shared_ptr<Proxy>> ParseEntry(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v);
}

TEST(TrojanVlessEntries, BuildOrRefuse) {
  const std::string trojan = "{name: t, type: trojan, server: 127.0.0.1, port: 443, password: pw";
  const std::string vless = "{name: v, type: vless, server: 127.0.0.1, port: 443, uuid: 27848739-7e62-4138-9fd3-098a63964b6b";
  struct Case {
    std::string yaml;
    std::string error;  // empty: the entry builds
  } cases[] = {
      {trojan + "}", ""},
      {trojan + ", network: tcp, sni: a.test, alpn: [http/1.1]}", ""},
      {trojan + ", ss-opts: {enabled: true, password: layer}}", ""},
      {trojan + ", ss-opts: {enabled: true, method: aes-256-gcm, password: layer}}", ""},
      {trojan + ", ss-opts: {enabled: true}}", "empty password"},
      {trojan + ", network: ws, ws-opts: {path: /w, headers: {host: h.test}}}", ""},
      {trojan + ", network: grpc, grpc-opts: {grpc-service-name: s, min-streams: 4}}", ""},
      {vless + "}", ""},
      {vless + ", flow: none, tls: true}", ""},
      {vless + ", flow: xtls-rprx-vision, tls: true}", ""},
      {vless + ", flow: xtls-vemq-vision-udp443, tls: true}", ""},
      {vless + ", flow: xtls-rprx-direct-xyz}", "unsupported xtls flow type: xtls-rprx-direct"},
      {vless + ", encryption: none}", ""},
      {vless + ", encryption: mlkem768x25519plus.native.0rtt.abc}", "failed to use encryption: empty nfsPKeysBytes"},
      {vless + ", encryption: mlkem768x25519plus.native.0rtt}",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {vless + ", network: ws}", ""},
      {vless + ", network: xhttp, xhttp-opts: {mode: stream-up}}", ""},
      {vless + ", network: xhttp, xhttp-opts: {mode: fast}}", "xhttp mode fast is not implemented yet"},
      {vless + ", network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {server: b.test}}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
  };
  for (const Case& c : cases) {
    auto p = ParseEntry(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.yaml << ": " << p.error().Message();
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:443");
    } else {
      ASSERT_FALSE(p) << c.yaml;
      EXPECT_EQ(p.error().Message(), c.error) << c.yaml;
    }
  }
}

TEST(TrojanVlessEntries, VlessUdpFormRule) {
  const std::string head = "{name: v, type: vless, server: '::1', port: 1, uuid: u, udp: true";
  struct Case {
    std::string rest;
    bool xudp;
  } cases[] = {
      {"}", true},
      {", packet-encoding: packet}", false},
      {", packet-encoding: packetaddr, xudp: true}", false},
      {", packet-addr: true}", false},
      {", packet-addr: true, xudp: true}", true},
      {", packet-encoding: xudp}", true},
  };
  for (const Case& c : cases) {
    auto p = ParseEntry(head + c.rest);
    ASSERT_TRUE(p) << c.rest;
    EXPECT_EQ((*p)->Addr(), "[::1]:1");
    EXPECT_EQ((*p)->ProxyInfo().XUDP, c.xudp) << c.rest;
  }
}

TEST(TrojanVlessEntries, VlessDestinationForms) {
  struct Case {
    std::string host;
    std::string ip;
    std::string hex;  // the request's address form
  } cases[] = {
      {"a.test", "1.2.3.4", "01 bb 02 06 61 2e 74 65 73 74"},
      {"", "1.2.3.4", "01 bb 01 01 02 03 04"},
      {"", "::ffff:1.2.3.4", "01 bb 03 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04"},
      {"", "2001:db8::1", "01 bb 03 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    m.DstIP = *common::net::IPAddr::Parse(c.ip);
    m.DstPort = 443;
    auto dst = ParseVlessAddr(m, true);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(common::net::AppendAddr(wire, dst.Target, transport::vless::kAddrTypes));
    EXPECT_EQ(testing::ToHex(std::string(wire.begin(), wire.end())), c.hex) << c.ip;
    EXPECT_FALSE(dst.Mux);  // a TCP record never asks for the multiplexed command
  }
}

TEST(TrojanVlessEntries, VisionNeedsTlsBeneath) {
  auto server = test::NewEchoServer();
  VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = server->Port();
  o.UUID = "u";
  o.Flow = "xtls-rprx-vision";
  auto adapter = test::Made(NewVless(o));
  testing::CoRunner run;
  auto c = run.Run(test::Dial(adapter, test::Dest("127.0.0.1:80")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            fmt::format("127.0.0.1:{} connect error: failed to use vision, maybe \"tls\" is not enable and "
                        "\"encryption\" is empty",
                        server->Port()));
}

}  // namespace
}  // namespace ferrox::adapter::outbound
