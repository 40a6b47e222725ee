// The masque proxy type: what construction refuses, and the adapter against a CONNECT-IP responder
// built here on our HTTP/3 server. The responder hands the tunnel's IP packets to a kernel TUN
// device in a network namespace of the test's own, where echo servers answer: TCP and UDP byte
// for byte, a server key that is not the pinned one, one tunnel for concurrent first dials, a
// new tunnel after the server ended one, and no dial after Close.
#include "adapter/outbound/masque.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "common/convert/base64.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/keypair.hpp"
#include "platform/tun/device.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/netns.hpp"
#include "support/stream_echo.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/masque/capsule.hpp"

namespace ferrox::adapter::outbound {
namespace {

namespace ca = component::ca;
namespace http = component::http;
namespace quic = transport::quic;
namespace mq = transport::masque;
using asio::ip::tcp;
using asio::ip::udp;
using ferrox::testing::CoRunner;
using ferrox::testing::NetNs;

constexpr uint16_t kTcpEcho = 7000;
constexpr uint16_t kUdpEcho = 7001;

std::string B64(std::span<const uint8_t> der) {
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()),
                                       common::convert::Base64Alphabet::kStd);
}

// The `private-key` text of a new P-256 key (SEC 1 DER, base64).
std::string NewPrivateKey() {
  ca::PKeyHandle key = ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);
  std::string out = B64(std::span(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// The `public-key` text (subject public key info, base64) of `key`.
std::string PublicKeyOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out = B64(std::span(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string NewPublicKey(const char* type, const char* param) {
  ca::PKeyHandle key = ca::AdoptPKey(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048}));
  return PublicKeyOf(key.get());
}

MasqueOption Option(std::string server_key, uint16_t port = 443) {
  MasqueOption o;
  o.Name = "mq";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.PrivateKey = NewPrivateKey();
  o.PublicKey = std::move(server_key);
  o.Ip = "10.88.0.2";
  o.UDP = true;
  o.URI = "https://masque.test/ip";
  o.SNI = "masque.test";
  return o;
}

std::string ErrorOf(const MasqueOption& o) {
  auto m = NewMasque(o);
  return m ? "" : m.error().Message();
}

TEST(MasqueAdapter, ConstructionRefusals) {
  const std::string ec = NewPublicKey("EC", "P-256");
  auto with = [&](auto edit) {
    MasqueOption o = Option(ec);
    edit(o);
    return o;
  };
  struct Case {
    MasqueOption option;
    std::string err;  // a prefix of the error
  } cases[] = {
      {with([](MasqueOption& o) { o.PrivateKey = "not base64!"; o.PublicKey = "also not"; }),
       "failed to decode private key: "},
      {with([](MasqueOption& o) { o.PrivateKey = "AAAA"; }), "failed to parse private key: "},
      {with([](MasqueOption& o) { o.PublicKey = "not base64!"; }), "failed to decode public key: "},
      {with([](MasqueOption& o) { o.PublicKey = "AAAA"; }), "failed to parse public key: "},
      {with([](MasqueOption& o) { o.PublicKey = NewPublicKey("RSA", nullptr); }), "failed to assert public key as ECDSA"},
      {with([](MasqueOption& o) { o.Ip.clear(); }), "missing local address"},
      {with([](MasqueOption& o) { o.Ip = "10.88.0.300"; }), "ip address parse error: "},
      {with([](MasqueOption& o) { o.Ipv6 = "fd00::zz"; }), "ipv6 address parse error: "},
      {with([](MasqueOption& o) { o.MTU = 100; }), "create device: "},
  };
  for (const auto& c : cases) {
    const std::string err = ErrorOf(c.option);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
  }
}

TEST(MasqueAdapter, BaseFactsAndDefaults) {
  MasqueOption o = Option(NewPublicKey("EC", "P-256"));
  o.Server = "fd00::1";
  o.Ipv6 = "fd00::2";
  o.Basic.TFO = true;
  auto m = test::Made(NewMasque(o));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type(), constant::AdapterType::kMasque);
  EXPECT_EQ(m->Addr(), "[fd00::1]:443");
  EXPECT_TRUE(m->SupportUDP());
  EXPECT_TRUE(m->IsL3Protocol(*test::Dest("10.0.0.1:80")));
  EXPECT_FALSE(m->ProxyInfo().TFO);
  EXPECT_EQ(m->StackMtu(), 1280u);
  m->Close();
}

// ----- against a responder -------------------------------------------------------------------

// A CONNECT-IP responder on our HTTP/3 server whose tunnels end in a TUN device of a namespace,
// with TCP and UDP echo servers behind it at 10.88.0.1.
class MasqueTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = NetNs::Create("mq");
    FERROX_REQUIRE_NETNS(ns_ != nullptr);
    auto ex = common::runtime::IoExecutor();
    {
      NetNs::Scope in(*ns_);
      ASSERT_TRUE(in.ok());
      platform::tun::DeviceOptions d;
      d.name = "fxmq" + std::to_string(getpid() % 100000);
      d.mtu = 1500;
      d.inet4 = {*common::net::Prefix::Parse("10.88.0.1/24")};
      auto dev = platform::tun::Device::Open(d);
      ASSERT_TRUE(dev) << dev.error().Message();
      tun_ = std::move(*dev);
      tun_io_ = std::make_shared<asio::posix::stream_descriptor>(ex, ::dup(tun_->Fd()));
      acceptor_ = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(tcp::v4(), kTcpEcho));
      udp_ = std::make_shared<udp::socket>(ex, udp::endpoint(udp::v4(), kUdpEcho));
    }
    common::runtime::Spawn(ex, TcpEcho(acceptor_), "tcp echo");
    common::runtime::Spawn(ex, UdpEcho(udp_), "udp echo");
    common::runtime::Spawn(ex, TunToTunnel(tun_io_, state_), "tun reader");

    auto pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    auto kp = ca::X509KeyPair(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(kp);
    server_key_ = PublicKeyOf((*kp)->key.get());
    quic::ServerOptions so;
    so.alpn = {"h3"};
    so.datagrams = true;
    so.cert_chain_pem = pair->cert_pem;
    so.key_pem = pair->key_pem;
    auto pc = common::net::UdpConn::Listen(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    auto server = quic::Server::Listen(*pc, so);
    ASSERT_TRUE(server);
    server_ = *server;
    common::runtime::Spawn(ex, http::ServeH3(server_, Responder()), "masque responder");
  }

  void TearDown() override {
    {
      // The exchange holds its session, whose handler holds this state.
      std::lock_guard lock(state_->mu);
      state_->current.reset();
    }
    if (server_) server_->Close();
    if (acceptor_) acceptor_->close();
    if (udp_) udp_->close();
    if (tun_io_) tun_io_->close();
    if (tun_) tun_->Close();
  }

  uint16_t Port() const { return server_->LocalAddr().IP()->port; }

  std::shared_ptr<Masque> Adapter(std::string server_key = {}) {
    return test::Made(NewMasque(Option(server_key.empty() ? server_key_ : server_key, Port())));
  }

  struct State {
    std::mutex mu;
    http::H3ExchangePtr current;  // the tunnel the TUN device's packets go to
    int tunnels = 0;
  };

  http::H3ServerOptions Responder() {
    http::H3ServerOptions o;
    o.h3.datagrams = true;
    o.h3.connect_protocol = true;
    o.handler = [](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); };
    o.stream_handler = [state = state_, tun = tun_io_](http::Request, http::H3ExchangePtr ex) -> Task<void> {
      if (ex->Protocol() != "cf-connect-ip") co_return;
      co_await ex->Respond(http::Response{.status = 200});
      {
        std::lock_guard lock(state->mu);
        state->current = ex;
        ++state->tunnels;
      }
      // The capsules (the routes) are read and left alone; the datagrams go to the device.
      common::runtime::Spawn(ex->GetExecutor(), [](http::H3ExchangePtr ex) -> Task<void> {
        std::array<std::byte, 4096> buf;
        while (!(co_await ex->Read(buf)).err) {
        }
      }(ex), "capsules");
      for (;;) {
        auto d = co_await ex->ReceiveDatagram();
        if (!d) break;
        auto packet = mq::DecodeIPDatagram(*d);
        if (!packet) continue;
        auto [ec, n] = co_await tun->async_write_some(asio::buffer(packet->data(), packet->size()),
                                                      asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec && ec != asio::error::would_block) break;
      }
    };
    return o;
  }

  // Ends the open tunnel from the server's side.
  void EndTunnel() {
    std::lock_guard lock(state_->mu);
    if (state_->current) state_->current->Close();
  }
  int Tunnels() {
    std::lock_guard lock(state_->mu);
    return state_->tunnels;
  }

  static Task<void> TunToTunnel(std::shared_ptr<asio::posix::stream_descriptor> tun, std::shared_ptr<State> state) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto [ec, n] = co_await tun->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::H3ExchangePtr ex;
      {
        std::lock_guard lock(state->mu);
        ex = state->current;
      }
      if (ex) co_await ex->SendDatagram(mq::EncodeIPDatagram(std::span(buf).first(n)));
    }
  }

  static Task<void> TcpEcho(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      common::runtime::Spawn(acceptor->get_executor(), [](tcp::socket s) -> Task<void> {
        std::vector<char> buf(65536);
        for (;;) {
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (wec) co_return;
        }
      }(std::move(sock)), "tcp echo conn");
    }
  }

  static Task<void> UdpEcho(std::shared_ptr<udp::socket> sock) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await sock->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<platform::tun::Device> tun_;
  std::shared_ptr<asio::posix::stream_descriptor> tun_io_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<udp::socket> udp_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  quic::ServerPtr server_;
  std::string server_key_;
};

const std::string kTcpTarget = "10.88.0.1:" + std::to_string(kTcpEcho);

TEST_F(MasqueTunnel, TcpCarriesEightMebibytesByteExact) {
  auto m = Adapter();
  ASSERT_TRUE(m);
  CoRunner run;
  run.Run([](std::shared_ptr<Masque> m) -> Task<void> {
    auto c = co_await test::Dial(m, test::Dest(kTcpTarget));
    EXPECT_TRUE(c) << c.error().Message();
    if (c) co_await test::ExpectEcho(*c, 7, {}, 8 << 20);
  }(m), std::chrono::seconds(300));
  m->Close();
}

// A device MTU larger than a tunnel datagram carries: the stack's first full segments do not fit,
// the "packet too big" the adapter hands back lowers the connection's segment size, and the
// transfer completes.
TEST_F(MasqueTunnel, TcpFollowsATunnelSmallerThanTheDeviceMtu) {
  // The namespace's side offers full-sized segments but sends only what one datagram carries (the
  // responder answers nothing to a larger packet).
  ASSERT_TRUE(ns_->Exec(fmt::format("ip route replace 10.88.0.2/32 dev fxmq{} mtu lock 1280 advmss 1460",
                                    getpid() % 100000)));
  auto option = Option(server_key_, Port());
  option.MTU = 4000;
  auto m = test::Made(NewMasque(option));
  ASSERT_TRUE(m);
  CoRunner run;
  run.Run([](std::shared_ptr<Masque> m) -> Task<void> {
    auto c = co_await test::Dial(m, test::Dest(kTcpTarget));
    EXPECT_TRUE(c) << c.error().Message();
    if (c) co_await test::ExpectEcho(*c, 7, {}, 2 << 20);
  }(m), std::chrono::seconds(120));
  m->Close();
}

TEST_F(MasqueTunnel, UdpCarriesAThousandDatagramsByteExact) {
  auto m = Adapter();
  ASSERT_TRUE(m);
  CoRunner run;
  const int answered = run.Run([](std::shared_ptr<Masque> m) -> Task<int> {
    auto pc = co_await test::Listen(m, test::Dest("10.88.0.1:" + std::to_string(kUdpEcho), constant::NetWork::kUDP));
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return 0;
    const auto to = common::net::Addr::Udp({common::net::IPAddr::V4(10, 88, 0, 1), kUdpEcho});
    int answered = 0;
    std::vector<std::byte> back(65536);
    for (uint32_t i = 0; i < 1000; ++i) {
      // Sizes up to what one packet of the 1280-byte device carries; the first bytes number it.
      auto payload = test::RandomPayload(4 + (i * 37) % 1200, i);
      std::memcpy(payload.data(), &i, 4);
      // A datagram may be lost on the way (the tunnel is unreliable): send again, skip stale answers.
      for (int attempt = 0; attempt < 5; ++attempt) {
        co_await (*pc)->WriteTo(payload, to);
        (*pc)->SetReadDeadline(Deadline::After(std::chrono::seconds(5)));
        bool got = false;
        for (;;) {
          auto r = co_await (*pc)->ReadFrom(back);
          if (r.err) break;
          if (r.n == payload.size() && std::equal(payload.begin(), payload.end(), back.begin())) {
            EXPECT_EQ(r.from.String(), to.String());
            got = true;
            break;
          }
        }
        if (got) {
          ++answered;
          break;
        }
      }
    }
    (*pc)->Close();
    co_return answered;
  }(m), std::chrono::seconds(300));
  EXPECT_EQ(answered, 1000);
  m->Close();
}

TEST_F(MasqueTunnel, ServerWithAnotherKeyIsRefused) {
  auto m = Adapter(NewPublicKey("EC", "P-256"));
  ASSERT_TRUE(m);
  CoRunner run;
  const std::string err = run.Run([](std::shared_ptr<Masque> m) -> Task<std::string> {
    auto c = co_await test::Dial(m, test::Dest(kTcpTarget));
    co_return c ? "" : c.error().Message();
  }(m), std::chrono::seconds(60));
  EXPECT_NE(err.find("remote endpoint has a different public key than what we trust"), std::string::npos) << err;
  EXPECT_EQ(Tunnels(), 0);
  m->Close();
}

TEST_F(MasqueTunnel, OneTunnelForConcurrentDialsAndANewOneAfterItEnds) {
  auto m = Adapter();
  ASSERT_TRUE(m);
  CoRunner run;
  auto echo_once = [](std::shared_ptr<Masque> m, std::string text) -> Task<std::string> {
    auto c = co_await test::Dial(m, test::Dest(kTcpTarget));
    if (!c) co_return "dial: " + c.error().Message();
    std::string got = co_await test::EchoOnce(*c, text);
    (*c)->Close();
    co_return got;
  };
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = run.Run([&]() -> Task<std::tuple<std::string, std::string>> {
    co_return co_await (echo_once(m, "first") && echo_once(m, "second"));
  }(), std::chrono::seconds(60));
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
  EXPECT_EQ(m->SessionsOpened(), 1);
  EXPECT_EQ(Tunnels(), 1);

  // The server ends the tunnel: the adapter notices, and the next dial opens another one.
  EndTunnel();
  // The tunnel's connection runs on the executor of the dial that opened it: this test's own.
  ASSERT_TRUE(run.Run(ferrox::testing::Eventually([&] { return !m->Running(); }, std::chrono::seconds(30)),
                      std::chrono::seconds(40)));
  EXPECT_EQ(run.Run(echo_once(m, "again"), std::chrono::seconds(60)), "again");
  EXPECT_EQ(m->SessionsOpened(), 2);
  EXPECT_EQ(Tunnels(), 2);

  m->Close();
  const std::string after = run.Run(echo_once(m, "closed"), std::chrono::seconds(60));
  EXPECT_NE(after.find("dial: "), std::string::npos) << after;
  EXPECT_EQ(Tunnels(), 2);
}

}  // namespace
}  // namespace ferrox::adapter::outbound
