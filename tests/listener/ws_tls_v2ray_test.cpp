// v2ray's VLESS and Trojan clients over WebSocket with TLS into our listeners, against an origin
// that ends every stream itself: whole files down and up, each checked by its SHA-256. The origin
// closing first is what makes our server end the carried stream, so that end must reach v2ray
// behind the last bytes and in a form it takes for a clean end.
#include <gtest/gtest.h>

#include "listener/fixture.hpp"
#include "listener/inbound/trojan.hpp"
#include "listener/inbound/vless.hpp"
#include "listener/protocol_fixture.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/event.hpp"
#include "support/co_run.hpp"
#include "support/digest.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::ws_tls_v2ray {
namespace {

using testing::ServerCerts;
using ferrox::testing::CoRunner;
namespace net = common::net;
namespace ss_test = transport::testing_ss;

constexpr std::string_view kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr size_t kFileSize = 5 << 20;
// Transfers each way per protocol. Before the fault was fixed a run of this many lost a stream
// nearly every time; 20 each way passed 20 of 20 by hand.
constexpr int kRounds = 6;

std::string_view AsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The origin: a connection that starts with 'D' gets the file and is closed; one that starts with
// 'U' sends the file, gets the hex SHA-256 of what arrived and is closed.
class Origin {
 public:
  Origin(Executor ex, std::vector<std::byte> file) : file_(std::move(file)) {
    listener_ = *net::TcpListener::Listen(ex, ss_test::Loopback(0));
    common::runtime::Spawn(ex, Serve(listener_, this), "origin");
  }
  ~Origin() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l, Origin* self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      common::runtime::Spawn(co_await asio::this_coro::executor, self->One(*c), "origin conn");
    }
  }
  Task<void> One(net::ConnPtr c) {
    std::byte what{};
    if (!(co_await net::ReadFull(*c, std::span(&what, 1))).err) {
      if (what == std::byte{'D'}) {
        co_await c->Write(file_);
      } else {
        std::vector<std::byte> got(file_.size());
        auto r = co_await net::ReadFull(*c, got);
        co_await c->Write(test::Sha256Hex(AsText(std::span(got).first(r.n))));
      }
    }
    c->Close();
  }

  std::vector<std::byte> file_;
  std::shared_ptr<net::TcpListener> listener_;
};

// Everything `conn` delivers up to its end; a read error is a test failure.
Task<std::vector<std::byte>> ReadToEnd(net::Conn& conn) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await conn.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      EXPECT_TRUE(r.err.IsEOF()) << r.err.Message() << " after " << out.size() << " bytes";
      co_return out;
    }
  }
}

// One transfer through v2ray's forwarder at `port`: the file down, or up with its digest back.
Task<void> Transfer(uint16_t port, bool down, const std::vector<std::byte>& file, const std::string& digest) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) co_return;
  std::vector<std::byte> ask{static_cast<std::byte>(down ? 'D' : 'U')};
  if (!down) ask.insert(ask.end(), file.begin(), file.end());
  EXPECT_FALSE((co_await (*c)->Write(ask)).err);
  auto got = co_await ReadToEnd(**c);
  (*c)->Close();
  EXPECT_EQ(down ? test::Sha256Hex(AsText(got)) : std::string(AsText(got)), digest)
      << (down ? "download" : "upload") << " of " << got.size() << " bytes";
}

// kRounds transfers one way at once, each on a connection of its own.
Task<void> Together(uint16_t port, bool down, const std::vector<std::byte>& file, const std::string& digest) {
  const Executor ex = co_await asio::this_coro::executor;
  int left = kRounds;
  common::runtime::Event done;
  for (int i = 0; i < kRounds; ++i) {
    common::runtime::Spawn(ex, [](uint16_t port, bool down, const std::vector<std::byte>& file,
                                  const std::string& digest, int& left, common::runtime::Event& done) -> Task<void> {
      co_await Transfer(port, down, file, digest);
      if (--left == 0) done.Set();
    }(port, down, file, digest, left, done), "transfer");
  }
  co_await done.Wait();
}

std::shared_ptr<constant::MultiAddrListener> Serve(std::string_view protocol, const ServerCerts& certs) {
  auto fill = [&](auto r) {
    r.Enable = true;
    r.Listen = "127.0.0.1:0";
    r.Stream.WsPath = "/ws";
    testing::SetCerts(r, certs);
    return r;
  };
  Result<std::shared_ptr<constant::MultiAddrListener>> l = Error::New("none");
  if (protocol == "vless") {
    auto r = fill(config::VlessServer{});
    r.Users = {{"bob", std::string(kUser), ""}};
    if (auto made = inbound::vless::Listener::New(testing::DirectTunnel(), {}, r)) l = *made; else l = made.error();
  } else {
    auto r = fill(config::TrojanServer{});
    r.Users = {{"bob", std::string(kUser)}};
    if (auto made = inbound::trojan::Listener::New(testing::DirectTunnel(), {}, r)) l = *made; else l = made.error();
  }
  EXPECT_TRUE(l) << l.error().Message();
  return l ? *l : nullptr;
}

std::string ClientSettings(std::string_view protocol, uint16_t port) {
  if (protocol == "vless") {
    return fmt::format(R"({{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}})",
                       port, kUser);
  }
  return fmt::format(R"({{"servers":[{{"address":"127.0.0.1","port":{},"password":"{}"}}]}})", port, kUser);
}

TEST(WsTlsV2rayClient, WholeFilesBothWaysWhenTheOriginEnds) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  ServerCerts certs;
  CoRunner run;
  const auto file = test::RandomPayload(kFileSize, 7);
  const std::string digest = test::Sha256Hex(AsText(file));
  Origin origin(run.executor(), file);
  for (std::string_view protocol : {"vless", "trojan"}) {
    SCOPED_TRACE(protocol);
    auto ours = Serve(protocol, certs);
    ASSERT_TRUE(ours);
    const uint16_t local = test::FreePort();
    const std::string config = certs.dir.Write(
        fmt::format("client-{}.json", protocol),
        fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                    R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],)"
                    R"("outbounds":[{{"protocol":"{}","settings":{},"streamSettings":{{"network":"ws",)"
                    R"("wsSettings":{{"path":"/ws"}},"security":"tls",)"
                    R"("tlsSettings":{{"serverName":"localhost","allowInsecure":true}}}}}}]}})",
                    local, origin.Port(), protocol, ClientSettings(protocol, ours->AddrList().at(0).Port())));
    test::PeerProcess client({"v2ray", "-config", config});
    ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
    run.Run(Together(local, true, file, digest), std::chrono::seconds(60));
    run.Run(Together(local, false, file, digest), std::chrono::seconds(60));
    ours->Close();
  }
}

}  // namespace
}  // namespace ferrox::listener::ws_tls_v2ray
