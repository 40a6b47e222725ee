// The ShadowsocksR adapter: built from configuration entries (and refused with the entry's texts),
// then dialed, TCP and UDP, against our own server side of the same plugins on loopback.
#include "adapter/outbound/shadowsocksr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter/parser.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::adapter::outbound::ssr_adapter_test {

using namespace asio::experimental::awaitable_operators;
namespace ss = transport::shadowsocks;
namespace ssr = transport::ssr;
namespace net = common::net;

Result<std::shared_ptr<Proxy>> ParseSsr(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v);
}

TEST(ShadowSocksRAdapter, EntriesAndTheirRefusals) {
  const std::string head = "{name: r, type: ssr, server: 127.0.0.1, port: 8389, password: pw, ";
  struct Case {
    std::string rest;
    std::string error;
  } cases[] = {
      {"cipher: none, obfs: plain, protocol: origin}", ""},
      {"cipher: dummy, obfs: http_simple, protocol: auth_chain_a, protocol-param: '1:k'}", ""},
      {"cipher: RC4-MD5, obfs: tls1.2_ticket_fastauth, protocol: auth_aes128_md5, udp: true}", ""},
      {"cipher: NONE, obfs: plain, protocol: origin}",
       "ssr 127.0.0.1:8389 cipher: NONE initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin}",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: aes-128-cfb, obfs: Plain, protocol: origin}",
       "ssr 127.0.0.1:8389 initialize obfs error: Obfs Plain not supported"},
      {"cipher: aes-128-cfb, obfs: plain, protocol: auth_chain_c}",
       "ssr 127.0.0.1:8389 initialize protocol error: protocol auth_chain_c not supported"},
  };
  for (const Case& c : cases) {
    auto p = ParseSsr(head + c.rest);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.rest << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::kShadowsocksR);
    } else {
      ASSERT_FALSE(p) << c.rest;
      EXPECT_EQ(p.error().Message(), c.error) << c.rest;
    }
  }
  auto v6 = ParseSsr("{name: r, type: ssr, server: '::1', port: 1, password: pw, cipher: none, obfs: plain, "
                     "protocol: origin}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:1");
}

// Our server side of one obfs, cipher and protocol: streams are echoed after their target, which
// must be `want`; datagrams go back to their sender with their address.
struct SsrServer {
  std::shared_ptr<net::TcpListener> tcp;
  std::shared_ptr<net::UdpConn> udp;
  ss::core::CipherPtr cipher;
  ssr::obfs::ObfsPtr obfs;
  ssr::protocol::ProtocolPtr protocol;

  Task<void> ServeOne(std::string want) {
    auto c = co_await tcp->Accept();
    if (!c) co_return;
    auto sc = std::make_shared<ss::shadowstream::Conn>(obfs->ServerConn(*c),
                                                       std::dynamic_pointer_cast<const ss::core::StreamCipher>(cipher)->Method());
    auto iv = co_await sc->ObtainReadIV();
    if (!iv) co_return;
    auto conn = protocol->StreamConn(sc, *iv, true);
    auto target = co_await transport::socks5::ReadAddr(*conn);
    EXPECT_TRUE(target && target->String() == want) << (target ? target->String() : target.error().Message());
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.err) break;
      if ((co_await conn->Write(std::span(buf).first(r.n))).err) break;
    }
    conn->Close();
  }

  Task<void> ServeDatagrams(int count) {
    auto pc = protocol->PacketConn(cipher->PacketConn(net::packet::NewEnhancePacketConn(udp)), true);
    std::array<std::byte, 4096> buf;
    for (int i = 0; i < count; ++i) {
      auto r = co_await pc->ReadFrom(buf);
      if (r.err) co_return;
      co_await pc->WriteTo(std::span(buf).first(r.n), r.from);
    }
  }
};

TEST(ShadowSocksRAdapter, StreamsAndDatagramsThroughOurServerSide) {
  testing::CoRunner run;
  auto ex = run.executor();
  ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Password = "ssr adapter password";
  o.Cipher = "aes-256-cfb";
  o.Obfs = "tls1.2_ticket_auth";
  o.Protocol = "auth_aes128_sha1";
  o.ProtocolParam = "77:user key";
  o.UDP = true;

  SsrServer server;
  server.tcp = *net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  server.udp = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), server.tcp->LocalEndpoint().port()});
  o.Port = server.tcp->LocalEndpoint().port();
  auto adapter = test::Made(NewShadowSocksR(o));
  // The server side builds its plugins from the same entry, as a real server shares its settings.
  server.cipher = *ss::core::PickCipher(o.Cipher, {}, o.Password);
  const auto key = std::dynamic_pointer_cast<const ss::core::StreamCipher>(server.cipher)->Key();
  auto picked = *ssr::obfs::PickObfs(o.Obfs, {o.Server, o.Port, key, 16, ""});
  server.obfs = picked.obfs;
  ssr::protocol::Base base{key, picked.overhead, o.ProtocolParam};
  server.protocol = *ssr::protocol::PickProtocol(o.Protocol, base);

  const std::string all = test::AllBytes();
  run.Run([&]() -> Task<void> {
    auto client = [&]() -> Task<void> {
      auto conn = co_await test::Dial(adapter, test::Dest("example.com:443"));
      EXPECT_TRUE(conn) << conn.error().Message();
      if (!conn) co_return;
      EXPECT_EQ(co_await test::EchoOnce(*conn, all), all);
      (*conn)->Close();
    };
    co_await (server.ServeOne("example.com:443") && client());
  }());

  const auto to = test::LoopbackUdp(53);
  run.Run([&]() -> Task<void> {
    auto client = [&]() -> Task<void> {
      auto pc = co_await test::Listen(adapter, test::Dest("127.0.0.1:53", constant::NetWork::kUDP));
      EXPECT_TRUE(pc) << pc.error().Message();
      if (!pc) co_return;
      for (const std::string& payload : {std::string("hello over udp"), std::string(1200, 'u')}) {
        test::Datagram d = co_await test::RoundTrip(*pc, payload, to);
        EXPECT_EQ(d.data, payload);
        EXPECT_EQ(d.from, to.String());
      }
      (*pc)->Close();
    };
    co_await (server.ServeDatagrams(2) && client());
  }());
  server.tcp->Close();
  server.udp->Close();
}

}  // namespace ferrox::adapter::outbound::ssr_adapter_test
