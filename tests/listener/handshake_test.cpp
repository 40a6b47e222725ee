// The handshake bound of the inbounds, on the manual clock: a client that stalls before its
// handshake is through is closed once the bound has passed, not before; a client that finished
// it (and a listener without a handshake) keeps its connection however long it stays.
#include <gtest/gtest.h>

#include "listener/handshake.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "support/log_capture.hpp"

namespace ferrox::listener {
namespace {

using namespace std::string_literals;
using testing::RawClient;

std::string SocksRequest(uint16_t port) {
  return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// Every kind of inbound with a handshake, and a fixed-target tunnel, going DIRECT to a local echo.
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
    fixed_ = *tunnel::New("127.0.0.1:0", fmt::format("127.0.0.1:{}", echo_.Port()), "", tunnel_, named_);
  }
  void TearDown() override {
    testing::CloseAndWait(socks_);
    testing::CloseAndWait(mixed_);
    testing::CloseAndWait(fixed_);
    testing::CloseAndWait(ss_);
  }

  uint16_t Port(std::string_view kind) const {
    if (kind == "socks") return testing::PortOf(socks_->Address());
    if (kind == "mixed") return testing::PortOf(mixed_->Address());
    if (kind == "shadowsocks") return testing::PortsOf(*ss_).tcp;
    return testing::PortOf(fixed_->Address());
  }

  ScopedManualClock clock_;  // before the servers: their deadlines run on it
  std::shared_ptr<tunnel::Tunnel> tunnel_ = testing::DirectTunnel();
  http::Additions named_ = {adapter::inbound::WithInName("test")};
  transport::testing_ss::EchoServer echo_{common::runtime::IoExecutor()};
  http::ListenerPtr socks_, mixed_;
  shadowsocks::ListenerPtr ss_;
  tunnel::ListenerPtr fixed_;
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
    ASSERT_TRUE(testing::WaitFor([&] { return clock_->HasWaitUntil(due); }));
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

TEST_F(HandshakeBound, FinishedHandshakesRunOnWithoutIt) {
  const uint16_t echo = echo_.Port();
  struct Case {
    std::string_view kind;
    std::string handshake;
    std::string reply_end;  // the handshake's reply ends here; empty: no reply
    size_t reply_size = 0;  // or has this size
  };
  const Case cases[] = {
      {"socks", "\x05\x01\x00"s + SocksRequest(echo), "", 12},
      {"socks", "\x04\x01"s + static_cast<char>(echo >> 8) + static_cast<char>(echo & 0xff) + "\x7f\x00\x00\x01\x00"s,
       "", 8},
      {"mixed", fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo), "\r\n\r\n"},
      {"shadowsocks", "\x01\x7f\x00\x00\x01"s + static_cast<char>(echo >> 8) + static_cast<char>(echo & 0xff), ""},
      {"tunnel", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    RawClient client(Port(c.kind));
    ASSERT_TRUE(client.ok());
    if (!c.handshake.empty()) client.Send(c.handshake);
    if (!c.reply_end.empty()) client.ReadUntil(c.reply_end);
    if (c.reply_size) EXPECT_EQ(client.ReadN(c.reply_size).size(), c.reply_size);
    client.Send("ping");
    EXPECT_EQ(client.ReadN(4), "ping");
    clock_->Advance(kHandshakeTimeout + std::chrono::seconds(1));
    client.Send("pong");
    EXPECT_EQ(client.ReadN(4), "pong");
  }
}

}  // namespace
}  // namespace ferrox::listener
