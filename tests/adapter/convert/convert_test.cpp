#include "adapter/convert/converter.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "common/convert/base64.hpp"
#include "common/convert/decrypt.hpp"
#include "common/json/writer.hpp"

namespace ferrox::adapter::convert {
namespace {

using namespace common::convert;

// The JSON of every converted map, with random user agents replaced by "<UA>".
std::string Converted(std::string_view body) {
  auto maps = ConvertsV2Ray(body);
  if (!maps) return "error: " + maps.error().Message();
  common::json::Writer w;
  w.BeginArray();
  for (const auto& m : *maps) m.WriteJSON(w);
  w.EndArray();
  std::string out = w.Take();
  for (const auto& ua : BrowserUserAgents()) {
    for (size_t at; (at = out.find("\"" + ua + "\"")) != std::string::npos;) out.replace(at, ua.size() + 2, "\"<UA>\"");
  }
  return out;
}

TEST(ShareLinks, EachSchemeGivesItsOptionMap) {
  struct Case {
    const char* link;
    const char* want;
  };
  const Case cases[] = {
      {"ss://aes-128-gcm:pass@1.2.3.4:8388#A",
       R"([{"cipher":"aes-128-gcm","name":"A","password":"pass","port":"8388","server":"1.2.3.4","type":"ss","udp":true}])"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNz@[2001:db8::1]:443?uot=1#B",
       R"([{"cipher":"chacha20-ietf-poly1305","name":"B","password":"p@ss","port":"443","server":"2001:db8::1","type":"ss","udp":true,"udp-over-tcp":true}])"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0QGV4YW1wbGUuY29tOjQ0Mw#Whole",
       R"([{"cipher":"aes-256-gcm","name":"Whole","password":"secret","port":"443","server":"example.com","type":"ss","udp":true}])"},
      {"ss://m:p@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh#O",
       R"([{"cipher":"m","name":"O","password":"p","plugin":"obfs","plugin-opts":{"host":"h","mode":"http"},"port":"1","server":"h","type":"ss","udp":true}])"},
      {"ss://m:p@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw%3Bpath%3D%2Fx#V",
       R"([{"cipher":"m","name":"V","password":"p","plugin":"v2ray-plugin","plugin-opts":{"host":"w","mode":"websocket","path":"/x","tls":true},"port":"1","server":"h","type":"ss","udp":true}])"},
      {"ss://m:p@h:1?plugin=obfs-local;obfs=http#Raw",
       R"([{"cipher":"m","name":"Raw","password":"p","port":"1","server":"h","type":"ss","udp":true}])"},
      {"ssr://c3NyLmV4YW1wbGU6ODQ0MzphdXRoX2FlczEyOF9tZDU6YWVzLTI1Ni1jZmI6dGxzMS4yX3RpY2tldF9hdXRoOmMzTnljR0Z6Y3cvP3JlbWFya3M9VFhrZ1UxTlMmb2Jmc3BhcmFtPWIySm1jeTVsZUdGdGNHeGw=",
       R"([{"cipher":"aes-256-cfb","name":"My SSR","obfs":"tls1.2_ticket_auth","obfs-param":"obfs.example","password":"ssrpass","port":"8443","protocol":"auth_aes128_md5","server":"ssr.example","type":"ssr","udp":true}])"},
      {"trojan://pw@t.example:443?sni=s&type=WS&path=%2Fws&allowInsecure=1&alpn=h2,http/1.1#T",
       R"([{"alpn":["h2","http/1.1"],"client-fingerprint":"chrome","name":"T","network":"ws","password":"pw","port":"443","server":"t.example","skip-cert-verify":true,"sni":"s","type":"trojan","udp":true,"ws-opts":{"headers":{"User-Agent":"<UA>"},"path":"/ws"}}])"},
      {"hysteria://h.example:443?peer=p&auth=a&upmbps=10&downmbps=50&insecure=true&protocol=udp#H",
       R"([{"auth_str":"a","down":"50","name":"H","obfs":"","port":"443","protocol":"udp","server":"h.example","skip-cert-verify":true,"sni":"p","type":"hysteria","up":"10"}])"},
      {"hy2://user:pa%40ss@h2.example?sni=x&pinSHA256=ab#H2",
       R"([{"down":"","fingerprint":"ab","name":"H2","obfs":"","obfs-password":"","password":"user:pa%40ss","port":"443","server":"h2.example","skip-cert-verify":false,"sni":"x","type":"hysteria2","up":""}])"},
      {"tuic://uuid:pw@t.example:443?congestion_control=bbr&disable_sni=1&udp_relay_mode=quic#U",
       R"([{"congestion-controller":"bbr","disable-sni":true,"name":"U","password":"pw","port":"443","server":"t.example","type":"tuic","udp":true,"udp-relay-mode":"quic","uuid":"uuid"}])"},
      {"tuic://tok@t.example:443#U",
       R"([{"name":"U","port":"443","server":"t.example","token":"tok","type":"tuic","udp":true}])"},
      {"anytls://pw@a.example:443?insecure=1",
       R"([{"fingerprint":"","name":"a.example:443","password":"pw","port":"443","server":"a.example","skip-cert-verify":true,"sni":"","type":"anytls","udp":true,"username":"pw"}])"},
      {"mierus://u:p@m.example?port=2000&port=3000-3010&protocol=TCP&protocol=UDP&profile=prof",
       R"([{"name":"prof:2000/TCP","password":"p","port":2000,"server":"m.example","transport":"TCP","type":"mieru","udp":true,"username":"u"},)"
       R"({"name":"prof:3000-3010/UDP","password":"p","port-range":"3000-3010","server":"m.example","transport":"UDP","type":"mieru","udp":true,"username":"u"}])"},
      {"mierus://u:p@m.example?port=2000&port=3000&protocol=TCP", "error: convert v2ray subscribe error: format invalid"},
      {"socks://YWxpY2U6czNjcmV0@s.example:1080",
       R"([{"name":"s.example:1080","password":"s3cret","port":"1080","server":"s.example","skip-cert-verify":false,"type":"socks5","username":"alice"}])"},
      {"https://user1:pass2@p.example:443#P",
       R"([{"name":"P","password":"pass2","port":"443","server":"p.example","skip-cert-verify":false,"tls":true,"type":"http","username":"user1"}])"},
      {"http://YWJj@p.example:80",
       R"([{"name":"p.example:80","password":"","port":"80","server":"p.example","skip-cert-verify":false,"type":"http","username":"abc"}])"},
      {"vmess://eyJ2IjoiMiIsInBzIjoidm0xIiwiYWRkIjoidi5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoidXVpZC0xIiwiYWlkIjoiMCIsIm5ldCI6IndzIiwidHlwZSI6Im5vbmUiLCJob3N0IjoiaC5leGFtcGxlIiwicGF0aCI6Ii9wP2VkPTIwNDgiLCJ0bHMiOiJ0bHMiLCJhbHBuIjoiaDIsaHR0cC8xLjEifQ==",
       R"([{"alpn":["h2","http/1.1"],"alterId":"0","cipher":"auto","name":"vm1","network":"ws","port":"443","server":"v.example","skip-cert-verify":false,"tls":true,"type":"vmess","udp":true,"uuid":"uuid-1","ws-opts":{"early-data-header-name":"Sec-WebSocket-Protocol","headers":{"Host":"h.example"},"max-early-data":2048,"path":"/p"},"xudp":true}])"},
      {"vmess://eyJwcyI6InZtMiIsImFkZCI6InYyLmV4YW1wbGUiLCJwb3J0Ijo4NDQzLCJpZCI6InV1aWQtMiIsIm5ldCI6Imh0dHAifQ==",
       R"([{"alterId":0,"cipher":"auto","h2-opts":{"headers":{},"path":null},"name":"vm2","network":"h2","port":8443,"server":"v2.example","skip-cert-verify":false,"tls":false,"type":"vmess","udp":true,"uuid":"uuid-2","xudp":true}])"},
      {"vmess://id@v.example:443?type=grpc&serviceName=svc&security=tls&encryption=aes-128-gcm#VU",
       R"([{"alterId":0,"cipher":"aes-128-gcm","client-fingerprint":"chrome","grpc-opts":{"grpc-service-name":"svc"},"name":"VU","network":"grpc","port":"443","server":"v.example","tls":true,"type":"vmess","udp":true,"uuid":"id","xudp":true}])"},
      {"vless://id@r.example:443?security=reality&pbk=KEY&flow=XTLS-RPRX-Vision&packetEncoding=none#R",
       R"([{"client-fingerprint":"chrome","flow":"xtls-rprx-vision","http-opts":{"headers":{},"path":["/"]},"name":"R","network":"tcp","port":"443","reality-opts":{"public-key":"KEY","short-id":""},"server":"r.example","tls":true,"type":"vless","udp":true,"uuid":"id"}])"},
      {"vless://id@x.example:443?type=xhttp&path=%2Fx&extra=%7B%22xmux%22%3A%7B%22maxConnections%22%3A4%7D%2C%22downloadSettings%22%3A%7B%22port%22%3A443.9%7D%7D#X",
       R"([{"name":"X","network":"xhttp","port":"443","server":"x.example","type":"vless","udp":true,"uuid":"id","xhttp-opts":{"download-settings":{"port":443},"path":"/x","reuse-settings":{"max-connections":"4"}},"xudp":true}])"},
      {"vless://id@w.example:443?type=httpupgrade&ed=2048&host=h&packetEncoding=packet#W",
       R"([{"name":"W","network":"httpupgrade","packet-addr":true,"port":"443","server":"w.example","type":"vless","udp":true,"uuid":"id","ws-opts":{"headers":{"Host":"h","User-Agent":"<UA>"},"path":"","v2ray-http-upgrade-fast-open":true}}])"},
      {"vless://id@w.example:443?type=tcp&headerType=http&host=h#HT",
       R"([{"h2-opts":{"headers":{},"host":["h"],"path":["/"]},"name":"HT","network":"http","port":"443","server":"w.example","type":"vless","udp":true,"uuid":"id","xudp":true}])"},
      {"vless://id@w.example?type=ws#NoPort", "error: convert v2ray subscribe error: format invalid"},
      {"vless://id@w.example:443?type=ws&ed=x#BadEd", "error: convert v2ray subscribe error: format invalid"},
      {"mieru://u:p@m.example?port=1&protocol=TCP", "error: convert v2ray subscribe error: format invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Converted(c.link), c.want) << c.link;
}

TEST(ShareLinks, BodiesNamesAndDroppedLines) {
  // Base64 as a whole, CRLF line ends, a capitalised scheme, an unknown scheme, a line with leading
  // blanks, and names that repeat.
  EXPECT_EQ(Converted("dHJvamFuOi8vcHdAdC5leGFtcGxlOjQ0MyNUMQpoeTI6Ly9hdXRoQGguZXhhbXBsZSNIMgo="),
            Converted("trojan://pw@t.example:443#T1\r\nHY2://auth@h.example#H2\r\n"));
  std::string body =
      "ss://m:p@h:1#A\n  ss://m:p@h:1#A\nfoo://x#A\nss://m:p@h:1#A\nss://m:p@h:1#A\nss://bm9jb2xvbg@h:1#A\n"
      "ss://m:p@h:1#A-01\nss://m:p@h:1#A\n";
  auto maps = ConvertsV2Ray(body);
  ASSERT_TRUE(maps);
  std::vector<std::string> names;
  for (const auto& m : *maps) names.push_back(m.Find("name")->AsString());
  // The base64 user information without ":" is dropped but still takes its name (A-03).
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A-01", "A-02", "A-01", "A-04"}));
  yaml::Value upper = (*ConvertsV2Ray("HY2://auth@h.example#H2"))[0];
  EXPECT_EQ(upper.Find("type")->AsString(), "hysteria2");
  EXPECT_EQ(Converted("\n\nnot a link\n"), "error: convert v2ray subscribe error: format invalid");

  NameRegistry registry;
  for (int i = 0; i < 100; ++i) uniqueName(registry, "A");
  EXPECT_EQ(uniqueName(registry, "A"), "A-100");
}

TEST(ShareLinks, RandomHostsAndUserAgents) {
  EXPECT_EQ(BrowserUserAgents().size(), 250u);
  EXPECT_EQ(std::set<std::string>(BrowserUserAgents().begin(), BrowserUserAgents().end()).size(), 250u);
  EXPECT_EQ(HostSuffixes().size(), 20u);
  for (int i = 0; i < 50; ++i) {
    std::string host = RandHost();
    ASSERT_GT(host.size(), 17u);
    EXPECT_EQ(host.substr(3, 3), "---");
    EXPECT_EQ(host[8], '-');
    EXPECT_TRUE(std::find(HostSuffixes().begin(), HostSuffixes().end(), host.substr(17)) != HostSuffixes().end());
  }
  HeaderSet headers{{"User-Agent", {"mine"}}};
  SetUserAgent(headers);
  EXPECT_EQ(headers["User-Agent"], std::vector<std::string>{"mine"});
  headers["User-Agent"] = {""};
  SetUserAgent(headers);
  ASSERT_EQ(headers["User-Agent"].size(), 1u);
  EXPECT_NE(std::find(BrowserUserAgents().begin(), BrowserUserAgents().end(), headers["User-Agent"][0]),
            BrowserUserAgents().end());
}

TEST(Base64, AlphabetsAndLenientForms) {
  const std::string yaml = "mixed-port: 7890\nmode: rule\nproxies: []\n";
  const std::string std_padded = Base64Encode(yaml, Base64Alphabet::kStd);
  std::string wrapped = std_padded;
  wrapped.insert(20, "\r\n");
  for (const std::string& form : {std_padded, wrapped, Base64Encode(yaml, Base64Alphabet::kURL),
                                  Base64Encode(yaml, Base64Alphabet::kRawStd), Base64Encode(yaml, Base64Alphabet::kRawURL)}) {
    EXPECT_EQ(DecodeBase64(form), yaml) << form;
    EXPECT_EQ(*tryDecodeBase64(form), yaml) << form;
  }
  EXPECT_EQ(DecodeBase64("not base64!\n"), "not base64!\n");
  EXPECT_FALSE(tryDecodeBase64("not base64!"));
  EXPECT_EQ(*tryDecodeBase64(" \r\n"), "");
  EXPECT_EQ(*TryDecodeBase64("YWJjZA="), "abcd");  // one of two padding characters lost
  EXPECT_EQ(*TryDecodeBase64("YWJjZA"), "abcd");
  EXPECT_FALSE(Base64Decode("YWJjZA=", Base64Alphabet::kStd));
  EXPECT_FALSE(Base64Decode("YWJjZA==", Base64Alphabet::kRawStd));
  EXPECT_FALSE(Base64Decode("Y", Base64Alphabet::kRawStd));
  EXPECT_EQ(*Base64Decode("YR==", Base64Alphabet::kStd), "a");  // unused low bits need not be zero
  EXPECT_EQ(Base64DecodePartial("YWJjZA*x", Base64Alphabet::kStd).first, "abc");
  EXPECT_EQ(urlSafe("a+b/c"), "a-b_c");
}

}  // namespace
}  // namespace ferrox::adapter::convert
