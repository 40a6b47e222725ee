// The handshake bound of the inbounds: a client that stalls before its handshake is through is
// closed once the bound has passed (on the manual clock), not before; a client that finished it
// reaches the tunnel with the bound lifted.
#include <atomic>

#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "common/net/wrapper_conn.hpp"
#include "listener/handshake.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "listener/socks/socks.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"

namespace ferrox::listener {
namespace {

using namespace std::string_literals;
using testing::RawClient;

std::string SocksRequest(uint16_t port) {
  return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// Every kind of inbound with a handshake; nothing gets through to the tunnel.
class HandshakeBound : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.AuthStore = auth::NilAuthStore();
    socks_ = *socks::NewWithConfig(tunnel_, named_, s);
    mixed_ = *mixed::NewWithConfig(tunnel_, named_, s);
    ss_ = *shadowsocks::New(tunnel_, named_, testing::Record("none", "127.0.0.1:0", false));
  }
  void TearDown() override {
    testing::CloseAndWait(socks_);
    testing::CloseAndWait(mixed_);
    testing::CloseAndWait(ss_);
  }

  uint16_t Port(std::string_view kind) const {
    if (kind == "socks") return testing::PortOf(socks_->Address());
    if (kind == "mixed") return testing::PortOf(mixed_->Address());
    return testing::PortsOf(*ss_).tcp;
  }

  ScopedManualClock clock_;  // before the servers: their deadlines run on it
  std::shared_ptr<ferrox::tunnel::Tunnel> tunnel_ = testing::DirectTunnel();
  listener::Additions named_ = {adapter::inbound::WithInName("test")};
  StreamServerPtr socks_, mixed_;
  shadowsocks::ListenerPtr ss_;
};

TEST_F(HandshakeBound, StalledHandshakesCloseWhenTheBoundPasses) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::string sent;
  };
  const Case cases[] = {
      {"idle", "socks", ""},
      {"greeting announcing 255 methods, sending 3", "socks", "\x05\xff\x00\x01\x02"s},
      {"request cut short", "socks", "\x05\x01\x00"s + SocksRequest(80).substr(0, 6)},
      {"socks4 user id without its end", "socks", "\x04\x01\x00\x50\x7f\x00\x00\x01" "alice"s},
      {"idle", "mixed", ""},
      {"socks5 greeting cut short", "mixed", "\x05\x02\x00"s},
      {"http head cut short", "mixed", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"idle", "shadowsocks", ""},
      {"address cut short", "shadowsocks", "\x01\x7f\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.kind, c.name));
    const Duration due = clock_->Monotonic() + kHandshakeTimeout;
    RawClient client(Port(c.kind));
    ASSERT_TRUE(client.ok());
    if (!c.sent.empty()) client.Send(c.sent);
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock_->HasWaitUntil(due); }));
    clock_->Advance(kHandshakeTimeout - std::chrono::seconds(1));
    EXPECT_TRUE(clock_->HasWaitUntil(due));
    client.ReadN(c.name.starts_with("request") ? 2 : 0);  // the method choice the server already sent
    EXPECT_TRUE(client.Quiet()) << "closed before the bound";
    clock_->Advance(std::chrono::seconds(1));
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed) << "still open after the bound";
  }
}

// Records the deadlines set on the connection the inbound handles.
class DeadlineProbe final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Error SetReadDeadline(common::net::Deadline d) override {
    read_ = d;
    return WrapperConn::SetReadDeadline(d);
  }
  Error SetWriteDeadline(common::net::Deadline d) override {
    write_ = d;
    return WrapperConn::SetWriteDeadline(d);
  }
  Error SetDeadline(common::net::Deadline d) override {
    SetReadDeadline(d);
    return SetWriteDeadline(d);
  }
  // Read on the test thread once the tunnel has the connection; set before on its strand.
  std::atomic<common::net::Deadline> read_{}, write_{};
};

// Each inbound, handed a connection as the accept path hands it (bound armed), lifts the bound
// once its handshake is through: the connection reaches the tunnel with no deadline left.
TEST(HandshakeDone, InboundsLiftTheBoundWhenTheHandshakeIsThrough) {
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  auto ss = *shadowsocks::New(tunnel, {adapter::inbound::WithInName("test")}, testing::Record("none", "127.0.0.1:0", false));
  using Handler = std::function<void(common::net::ConnPtr)>;
  auto spawn = [](Task<void> t) { common::runtime::Spawn(common::runtime::IoExecutor(), std::move(t), "test inbound"); };
  struct Case {
    std::string_view name;
    std::string handshake;
    Handler handle;
  };
  const Case cases[] = {
      {"socks5", "\x05\x01\x00"s + SocksRequest(80),
       [&](common::net::ConnPtr c) { spawn(socks::HandleSocks5(std::move(c), tunnel, nullptr, {})); }},
      {"socks4", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s,
       [&](common::net::ConnPtr c) { spawn(socks::HandleSocks4(std::move(c), tunnel, nullptr, {})); }},
      {"mixed, socks5", "\x05\x01\x00"s + SocksRequest(80),
       [&](common::net::ConnPtr c) { spawn(mixed::handleConn(std::move(c), tunnel, nullptr, {})); }},
      {"mixed, http connect", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n",
       [&](common::net::ConnPtr c) { spawn(mixed::handleConn(std::move(c), tunnel, nullptr, {})); }},
      {"shadowsocks", "\x01\x7f\x00\x00\x01\x00\x50"s, [&](common::net::ConnPtr c) { ss->HandleConn(std::move(c)); }},
  };
  auto l = *common::net::TcpListener::Listen(common::runtime::IoExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  ferrox::testing::CoRunner run;
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(l->LocalEndpoint().port());
    ASSERT_TRUE(client.ok());
    auto accepted = run.Run(l->Accept());
    ASSERT_TRUE(accepted);
    auto probe = std::make_shared<DeadlineProbe>(*accepted);
    ArmHandshake(*probe);
    EXPECT_TRUE(probe->read_.load().IsSet());
    c.handle(probe);
    client.Send(c.handshake);
    ASSERT_TRUE(tunnel->WaitFor(++records));
    EXPECT_FALSE(probe->read_.load().IsSet());
    EXPECT_FALSE(probe->write_.load().IsSet());
  }
  l->Close();
  ss->Close();
}

}  // namespace
}  // namespace ferrox::listener
