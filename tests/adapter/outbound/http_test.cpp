// The HTTP proxy adapter: the CONNECT request it writes, every status of the response mapping
// against a scripted proxy, and real upstreams (tinyproxy, squid with Basic auth, stunnel in front
// of tinyproxy for TLS with a test CA and with a pinned certificate).
#include "adapter/outbound/http.hpp"

#include <gtest/gtest.h>

#include "adapter/peers.hpp"
#include "component/ca/config.hpp"
#include "component/ca/fingerprint.hpp"
#include "support/adapter_dial.hpp"

namespace ferrox::adapter::outbound {
namespace {

using test::Dest;
using test::Dial;
using test::EchoOnce;
using test::Made;

// The smallest usable entry: no TLS and no credentials. Tests copy it and add what they need.
HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "up";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

TEST(HttpAdapter, ConnectRequest) {
  // Port 1 is never contacted, since ConnectRequest only renders text. Tests that do connect pass
  // a real port.
  auto h = Made(NewHttp(Option(1)));
  EXPECT_EQ(*h->ConnectRequest(*Dest("a.b:443")),
            "CONNECT a.b:443 HTTP/1.1\r\nHost: a.b:443\r\nProxy-Connection: Keep-Alive\r\n"
            "User-Agent: ferrox-http-client/1.1\r\n\r\n");
  // An IPv6 destination keeps its brackets in the request line, where they separate the address
  // from the port.
  EXPECT_TRUE(h->ConnectRequest(*Dest("[2001:db8::1]:443"))->starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));

  // A user without a password sends no credentials.
  HttpOption user_only = Option(1);
  user_only.UserName = "u";
  EXPECT_EQ(Made(NewHttp(user_only))->ConnectRequest(*Dest("a.b:80"))->find("Proxy-Authorization"), std::string::npos);

  HttpOption full = Option(1);
  full.UserName = "u";
  full.Password = "pw";
  // Header names are matched by exact case. "Host" replaces the value derived from the
  // destination, while "host" counts as another header and is written out as well.
  full.Headers = {{"Host", "front.example"}, {"host", "second"}, {"X-Extra", "1"}};
  // The credentials are the Base64 form of "u:pw". Headers are expected in byte order of their
  // names, Host coming first, which puts the lower-case "host" behind "X-Extra". Changing how they
  // are collected would alter these exact bytes.
  EXPECT_EQ(*Made(NewHttp(full))->ConnectRequest(*Dest("a.b:80")),
            "CONNECT a.b:80 HTTP/1.1\r\nHost: front.example\r\nProxy-Authorization: Basic dTpwdw==\r\n"
            "Proxy-Connection: Keep-Alive\r\nUser-Agent: ferrox-http-client/1.1\r\nX-Extra: 1\r\nhost: second\r\n\r\n");

  // A destination name cannot add lines or words to the request.
  for (std::string host : std::vector<std::string>{"a b", "a\r\nX: y", std::string("a\0b", 3), "a\tb"}) {
    // The host is set directly, without going through Dest, so that it reaches ConnectRequest
    // exactly as written.
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    m->DstPort = 80;
    EXPECT_FALSE(h->ConnectRequest(*m)) << host;
  }
}

TEST(HttpAdapter, StatusMapping) {
  struct Case {
    std::string response;
    std::string err;  // "" for an open tunnel
  };
  // Only 200 opens the tunnel; even 201 is refused. 407 and 405 have messages of their own, the
  // 5xx rows report their status text such as "502 Bad Gateway", and the remaining codes appear as
  // a number. A first line that is not HTTP, or a status of four digits, is reported as malformed.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n\r\n", "can not connect remote err code: 301"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "500 Internal Server Error"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\""},
      {"HTTP/1.1 2000 x\r\n\r\n", "malformed HTTP status code \"2000\""},
  };
  testing::CoRunner run;
  for (const auto& c : cases) {
    // Each case gets its own proxy, so LastRequest cannot return the request of an earlier row.
    test::ScriptedProxy proxy(c.response);
    auto h = Made(NewHttp(Option(proxy.server->Port())));
    auto conn = run.Run(Dial(h, Dest("example.com:443")));
    // The first 36 characters are the 32 of the request line, its line break and the "Ho" of the
    // next header. The check comes before the outcome is looked at, so it also holds for refused
    // and malformed answers.
    EXPECT_EQ(proxy.LastRequest().substr(0, 36), "CONNECT example.com:443 HTTP/1.1\r\nHo") << c.response;
    if (c.err.empty()) {
      ASSERT_TRUE(conn) << c.response << ": " << conn.error().Message();
      // Past the head the scripted proxy echoes, which shows that no part of the response is left
      // in front of the tunnel's bytes.
      EXPECT_EQ(run.Run(EchoOnce(*conn, "tunnel bytes")), "tunnel bytes");
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"up"});
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn) << c.response;
      EXPECT_EQ(conn.error().Message(), c.err);
    }
  }
}

TEST(HttpAdapter, BytesBehindTheResponseHeadAreHandedOn) {
  // The greeting is sent together with the head, so the adapter may read both at once and must
  // keep whatever follows the blank line.
  test::ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\nearly greeting|");
  testing::CoRunner run;
  auto conn = run.Run(Dial(Made(NewHttp(Option(proxy.server->Port()))), Dest("a.b:22")));
  ASSERT_TRUE(conn) << conn.error().Message();
  // The echo returns our bytes behind the greeting: read both.
  const std::string expected = "early greeting|then echo";
  // EchoOnce stops once it has as many bytes as it sent, 9 for "then echo". The full text has 15 +
  // 9 = 24, so this call may return only part of the greeting and the loop below fetches the rest.
  std::string got = run.Run(EchoOnce(*conn, "then echo"));
  while (got.size() < expected.size()) {
    std::array<std::byte, 64> buf;
    IoResult r = run.Run((*conn)->Read(buf));
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    // Leaving the loop on an error lets the comparison fail with the text received so far, where
    // going on could loop forever.
    if (r.err) break;
  }
  EXPECT_EQ(got, expected);
  (*conn)->Close();
}

TEST(HttpAdapter, ContextEndingDuringTheExchangeClosesTheConnection) {
  // A proxy that reads the request and never answers.
  test::TcpServer silent([](int fd) { test::ReadUntil(fd, "never sent"); });
  testing::CoRunner run;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(200));
  auto conn = run.Run(Dial(Made(NewHttp(Option(silent.Port()))), Dest("a.b:22"), ctx));
  // The dial has already returned, so it was the 200 ms deadline that ended it and not this call.
  cancel();
  ASSERT_FALSE(conn);
  // The caller sees the context's own error, not the read error that closing the connection would
  // cause.
  EXPECT_EQ(conn.error().Message(), "deadline exceeded");
}

TEST(HttpAdapter, DialFailureNamesTheProxy) {
  const uint16_t closed = test::FreePort();
  testing::CoRunner run;
  auto conn = run.Run(Dial(Made(NewHttp(Option(closed))), Dest("a.b:22")));
  ASSERT_FALSE(conn);
  // Only the prefix is compared, because the rest is the system's text for the failed connect.
  EXPECT_TRUE(conn.error().Message().starts_with(fmt::format("127.0.0.1:{} connect error: ", closed)))
      << conn.error().Message();
}

TEST(HttpAdapterPeers, Tinyproxy) {
  FERROX_REQUIRE_PROGRAM("tinyproxy");
  auto tiny = test::StartTinyproxy();
  ASSERT_TRUE(tiny->Ok());
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  auto h = Made(NewHttp(Option(tiny->port)));
  auto conn = run.Run(Dial(h, Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  // The payload is binary, so a tunnel that altered or stopped at particular byte values would
  // show up.
  const std::string all = test::AllBytes();
  EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all);
  (*conn)->Close();

  // An unreachable destination: tinyproxy answers with a 5xx status, whose text is the error.
  auto refused = run.Run(Dial(h, Dest(fmt::format("127.0.0.1:{}", test::FreePort()))));
  ASSERT_FALSE(refused);
  // The exact code is tinyproxy's choice, so only the leading 5 of the status text is checked.
  EXPECT_EQ(refused.error().Message().substr(0, 1), "5") << refused.error().Message();
}

TEST(HttpAdapterPeers, SquidWithBasicAuth) {
  FERROX_REQUIRE_PROGRAM("squid");
  auto squid = test::StartSquid("u", "pw");
  ASSERT_TRUE(squid->Ok());
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  auto target = Dest(fmt::format("127.0.0.1:{}", echo->Port()));

  // Without a user no Proxy-Authorization header is sent, and squid answers 407.
  auto anonymous = run.Run(Dial(Made(NewHttp(Option(squid->port))), target));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Message(), "HTTP need auth");

  HttpOption wrong = Option(squid->port);
  wrong.UserName = "u";
  wrong.Password = "nope";
  auto refused = run.Run(Dial(Made(NewHttp(wrong)), target));
  ASSERT_FALSE(refused);
  // Missing and wrong credentials end in the same message, since both come from status 407.
  EXPECT_EQ(refused.error().Message(), "HTTP need auth");

  HttpOption good = Option(squid->port);
  good.UserName = "u";
  good.Password = "pw";
  auto conn = run.Run(Dial(Made(NewHttp(good)), target));
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string all = test::AllBytes();
  EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all);
  (*conn)->Close();
}

TEST(HttpAdapterPeers, TlsThroughStunnel) {
  FERROX_REQUIRE_PROGRAM("tinyproxy");
  FERROX_REQUIRE_PROGRAM("stunnel4");
  auto tiny = test::StartTinyproxy();
  ASSERT_TRUE(tiny->Ok());
  test::TestCA ca;
  test::IssuedCert leaf = ca.IssueLeaf();
  // Stunnel presents the leaf certificate and passes the decrypted stream to tinyproxy, so the
  // CONNECT exchange itself runs inside TLS.
  auto tunnel = test::StartStunnel(tiny->port, ca.ChainPem(leaf), leaf.key_pem);
  ASSERT_TRUE(tunnel->Ok());
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  auto target = Dest(fmt::format("127.0.0.1:{}", echo->Port()));

  HttpOption o = Option(tunnel->port);
  o.TLS = true;
  // The proxy is dialed by IP, so the server name for the handshake has to be given separately.
  o.SNI = "localhost";
  // Not trusted yet: the test CA is not among the roots.
  auto untrusted = run.Run(Dial(Made(NewHttp(o)), target));
  ASSERT_FALSE(untrusted);
  // A failed handshake carries the same prefix as a failed TCP connect.
  EXPECT_TRUE(untrusted.error().Message().starts_with(fmt::format("127.0.0.1:{} connect error: ", tunnel->port)));

  // AddCertificate returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(component::ca::AddCertificate(ca.Root().cert_pem));
  auto trusted = run.Run(Dial(Made(NewHttp(o)), target));
  // The added root applies beyond this adapter, so it is removed before the assertion can leave
  // the test. The pinned dials below therefore run without the test CA among the roots.
  component::ca::ResetCertificate();
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(run.Run(EchoOnce(*trusted, "over tls")), "over tls");
  (*trusted)->Close();

  // A pin replaces the chain check.
  HttpOption pinned = o;
  // The fingerprint is taken over the leaf's DER bytes, not over its PEM text. As the CA is no
  // longer trusted, the dial can succeed only through the pin.
  pinned.Cert.Fingerprint = component::ca::CalculateFingerprint(leaf.der);
  auto pin_ok = run.Run(Dial(Made(NewHttp(pinned)), target));
  ASSERT_TRUE(pin_ok) << pin_ok.error().Message();
  EXPECT_EQ(run.Run(EchoOnce(*pin_ok, "pinned")), "pinned");
  (*pin_ok)->Close();

  // These are 64 hex digits, the length of a SHA-256 digest, but they do not match the leaf.
  pinned.Cert.Fingerprint = std::string(64, 'a');
  auto pin_bad = run.Run(Dial(Made(NewHttp(pinned)), target));
  EXPECT_FALSE(pin_bad);
}

}  // namespace
}  // namespace ferrox::adapter::outbound
