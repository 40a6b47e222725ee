// The adapter base and the plain adapters: shared routines, ids and JSON, the connection wrappers,
// the auto-closing wrapper's single close, reject's empty connections and direct's loopback guard.
#include "adapter/outbound/base.hpp"

#include <gtest/gtest.h>

#include "adapter/outbound/auto_close.hpp"
#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/outbound/util.hpp"
#include "adapter/peers.hpp"
#include "common/buf/buffer.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"
#include "support/adapter_dial.hpp"
#include "support/log_capture.hpp"
#include "transport/socks_test_util.hpp"

namespace ferrox::adapter::outbound {
namespace {

using test::Dest;

TEST(OutboundUtil, StringToBps) {
  // The result is in bytes per second. A bare number counts as megabits: "10" gives 10 * 1000000 /
  // 8 = 1250000. A small b means bits, so "5Kbps" is 5000 / 8 = 625, while a capital B means bytes
  // and "1 MBps" stays 1000000. The prefix letter is case-sensitive, and a sign, a fraction or a
  // trailing space also yields 0.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 0},
      {"10", 10 * 1000000 / 8},
      {"5Kbps", 625},
      {"1 MBps", 1000000},
      {"1Tbps", 1000000000000ull / 8},
      {"1 bps", 0},
      {"1 kbps", 0},
      {"-5", 0},
      {"1.5 Mbps", 0},
      {"10 Mbps ", 0},
      {"100 Gbps", 100ull * 1000000000 / 8},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StringToBps(text), want) << text;
}

TEST(OutboundUtil, SerializesSocksAddr) {
  // Returns the bytes as hex or else the error text, so that both outcomes can be compared as
  // strings.
  auto hex = [](const constant::Metadata& m) {
    auto b = serializesSocksAddr(m);
    return b ? testing::ToHex(std::string(b->begin(), b->end())) : b.error().Message();
  };
  // The type byte 03 marks a name, followed by its length 3, the letters "a.b" and the port in
  // network order: 443 is 0x01bb.
  EXPECT_EQ(hex(*Dest("a.b:443")), "03 03 61 2e 62 01 bb");
  EXPECT_EQ(hex(*Dest("10.0.0.1:80")), "01 0a 00 00 01 00 50");
  EXPECT_EQ(hex(*Dest("[2001:db8::1]:53")), "04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35");
  // A record with neither host nor IP is no error: it is encoded as a name of length zero with
  // port 0.
  EXPECT_EQ(hex(constant::Metadata()), "03 00 00 00");
  constant::Metadata long_host;
  // The length travels in one byte, so 255 is the longest name that fits and 256 is the first to
  // be refused.
  long_host.Host = std::string(256, 'h');
  EXPECT_EQ(hex(long_host), "host name longer than 255 bytes: 256");
}

TEST(OutboundBase, IdJsonAndOptions) {
  auto a = NewDirect();
  auto b = NewDirect();
  EXPECT_EQ(a->Id(), a->Id());
  // Both adapters are built alike, so the id tells instances apart and cannot be derived from
  // their settings.
  EXPECT_NE(a->Id(), b->Id());
  // The comparison is on the exact text, so key order and the absence of further keys are part of
  // what is checked.
  EXPECT_EQ(*a->MarshalJSON(), R"({"type":"Direct","id":")" + a->Id() + R"("})");
  auto compatible = NewCompatible();
  EXPECT_EQ(*compatible->MarshalJSON(), R"({"type":"Compatible","id":")" + compatible->Id() + "\"}");
  EXPECT_TRUE(a->DialOptions().empty());
  EXPECT_EQ(a->Addr(), "");
  EXPECT_FALSE(a->SupportUOT());

  DirectOption o;
  o.Name = "d";
  o.Basic.Interface = "eth0";
  o.Basic.RoutingMark = 3;
  o.Basic.IPVersion = constant::DNSPrefer::kIPv6Prefer;
  o.Basic.TFO = true;
  // Interface, routing mark, IP preference and TFO each contribute one dial option; the default
  // adapter above has none.
  EXPECT_EQ(NewDirectWithOption(o)->DialOptions().size(), 4u);
}

TEST(OutboundConn, WrappersAndRemoteDestination) {
  testing::CoRunner run;
  auto [left, right] = common::net::deadline::Pipe(run.executor());
  auto socks = Base(BaseOption{.Name = "s", .Addr = "proxy.test:1080", .Type = constant::AdapterType::kSocks5});
  constant::ConnPtr c = NewConn(left, socks);
  EXPECT_EQ(c->Chains(), constant::Chain{"s"});
  // A pipe has no remote address: the adapter's server host stands in.
  EXPECT_EQ(c->RemoteDestination(), "proxy.test");
  // The direct adapter's address is empty, so there is no server host to fall back on and the
  // destination stays empty.
  EXPECT_EQ(NewConn(right, *NewDirect())->RemoteDestination(), "");

  auto reject = NewReject();
  // The adapter is passed as a parameter and not captured: parameters are kept in the coroutine
  // frame, whereas captures live in the lambda object and end with it.
  auto p1 = run.Run([](std::shared_ptr<Reject> r) -> Task<Result<constant::PacketConnPtr>> {
    co_return co_await r->ListenPacketContext(context::Context::Background(), std::make_shared<constant::Metadata>());
  }(reject));
  auto p2 = run.Run([](std::shared_ptr<Reject> r) -> Task<Result<constant::PacketConnPtr>> {
    co_return co_await r->ListenPacketContext(context::Context::Background(), std::make_shared<constant::Metadata>());
  }(reject));
  ASSERT_TRUE(p1 && p2);
  // Each refused packet connection gets a local address of its own, so two of them can be told
  // apart even though neither has a socket.
  EXPECT_NE((*p1)->LocalAddr().String(), (*p2)->LocalAddr().String());
  EXPECT_EQ((*p1)->LocalAddr().Network(), "REJECT");
}

// Counts closes of the wrapped adapter.
class CountingAdapter final : public Base {
 public:
  // The counter belongs to the test and must outlive the adapter, which may be closed as late as
  // the release of its last connection.
  explicit CountingAdapter(int* closes) : Base(BaseOption{.Name = "counted"}), closes_(closes) {}
  // The fixed error lets the test see that the wrapper hands on the result of the wrapped close.
  Error Close() override {
    ++*closes_;
    return Error::New("closed once");
  }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr) override {
    auto [a, b] = common::net::deadline::Pipe(co_await asio::this_coro::executor);
    co_return NewConn(a, *this);
  }

 private:
  int* closes_;
};

TEST(AutoCloseAdapter, ClosesOnceAfterTheLastHolder) {
  // The capture has to exist before the first wrapper, because the closing lines of both halves
  // are counted at the end.
  ferrox::testing::LogCapture logs(log::LogLevel::kDebug);
  int closes = 0;
  {
    auto wrapper = NewAutoCloseProxyAdapter(std::make_shared<CountingAdapter>(&closes));
    EXPECT_EQ(wrapper->Close().Message(), "closed once");
    // The second call does not reach the wrapped adapter again, yet it returns the same error as
    // the first.
    EXPECT_EQ(wrapper->Close().Message(), "closed once");
  }
  // Two explicit calls and the end of the wrapper add up to one close.
  EXPECT_EQ(closes, 1);

  closes = 0;
  testing::CoRunner run;
  constant::ConnPtr conn;
  {
    auto wrapper = NewAutoCloseProxyAdapter(std::make_shared<CountingAdapter>(&closes));
    auto c = run.Run([](std::shared_ptr<autoCloseProxyAdapter> w) -> Task<Result<constant::ConnPtr>> {
      co_return co_await w->DialContext(context::Context::Background(), std::make_shared<constant::Metadata>());
    }(wrapper));
    ASSERT_TRUE(c);
    // The copy in the outer variable survives the block, while the wrapper and the local result
    // end with it.
    conn = *c;
    EXPECT_EQ(conn->Chains(), constant::Chain{"counted"});
  }
  // The proxy let go, but the connection still holds the adapter.
  EXPECT_EQ(closes, 0);
  // This was the last holder, so releasing it closes the adapter without any explicit call.
  conn.reset();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(logs.Count("Closing outdated proxy [counted]"), 2);
}

TEST(RejectAdapter, EmptyConnections) {
  testing::CoRunner run;
  // The three factories must return the same pointer type, or the braced list could not be
  // deduced.
  for (auto adapter : {NewReject(), NewRejectDrop(), NewPass()}) {
    // Each adapter gets a fresh record, because the calls below write to it: it starts without a
    // destination and ends with 0.0.0.0.
    auto m = std::make_shared<constant::Metadata>();
    auto c = run.Run([](std::shared_ptr<Reject> r, constant::MetadataPtr m) -> Task<Result<constant::ConnPtr>> {
      co_return co_await r->DialContext(context::Context::Background(), m);
    }(adapter, m));
    ASSERT_TRUE(c);
    std::array<std::byte, 8> buf;
    IoResult r = run.Run((*c)->Read(buf));
    EXPECT_TRUE(r.err.IsEOF());
    IoResult w = run.Run((*c)->Write(std::string_view("x")));
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(w.err.IsEOF());

    auto pc = run.Run([](std::shared_ptr<Reject> r, constant::MetadataPtr m) -> Task<Result<constant::PacketConnPtr>> {
      co_return co_await r->ListenPacketContext(context::Context::Background(), m);
    }(adapter, m));
    ASSERT_TRUE(pc);
    EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
    IoResult pw = run.Run((*pc)->WriteTo(testing::Bytes("datagram"), common::net::Addr::Udp({m->DstIP, 53})));
    // Datagram writes pretend to succeed and report the full length, 8 bytes for "datagram",
    // whereas a stream write fails with EOF and 0 bytes.
    EXPECT_EQ(pw.n, 8u);
    EXPECT_TRUE(run.Run((*pc)->ReadFrom(buf)).err.IsEOF());
  }
  EXPECT_EQ(NewRejectDrop()->Type(), constant::AdapterType::kRejectDrop);
  EXPECT_EQ(NewPass()->Type(), constant::AdapterType::kPass);
}

TEST(DirectAdapter, DialsAndRefusesItsOwnConnectionsComingBack) {
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  auto direct = NewDirect();
  auto dial = [&](constant::MetadataPtr m) {
    return run.Run([](std::shared_ptr<Direct> d, constant::MetadataPtr m) -> Task<Result<constant::ConnPtr>> {
      co_return co_await d->DialContext(context::Context::Background(), m);
    }(direct, std::move(m)));
  };
  auto c = dial(Dest(fmt::format("127.0.0.1:{}", echo->Port())));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(run.Run(test::EchoOnce(*c, "direct")), "direct");
  EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
  // A real TCP connection knows its remote address, which is reported without the port.
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");

  // One of the engine's own listeners; the kernel completes connections to it unaccepted.
  auto own = common::net::TcpListener::Listen(common::runtime::IoExecutor(),
                                              {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(own) << own.error().Message();
  // The listener was opened on port 0, so the number the kernel picked has to be read back.
  const uint16_t own_port = (*own)->LocalAddr().IP()->port;
  auto to_own = dial(Dest(fmt::format("127.0.0.1:{}", own_port)));
  ASSERT_TRUE(to_own) << to_own.error().Message();

  // A request from the local end of `conn`, received at `in_port`, asking for a closed port.
  const std::string closed = fmt::format("127.0.0.1:{}", test::FreePort());
  auto back = [&](const constant::ConnPtr& conn, uint16_t in_port) {
    auto m = Dest(closed);
    // The address is kept in a variable because `local` points into it; a temporary would be gone
    // before the fields are read.
    const common::net::Addr local_addr = conn->LocalAddr();
    const auto* local = local_addr.IP();
    // ASSERT_NE cannot be used in a lambda that returns a value, so the check is an EXPECT
    // followed by an explicit test for null.
    EXPECT_NE(local, nullptr);
    if (local != nullptr) {
      m->SrcIP = local->addr;
      m->SrcPort = local->port;
    }
    m->InIP = *common::net::IPAddr::Parse("127.0.0.1");
    m->InPort = in_port;
    return m;
  };
  // The engine receiving, at its own listener, a request from the local end of its connection to
  // that listener: a loop.
  auto loop = dial(back(*to_own, own_port));
  ASSERT_FALSE(loop);
  // The message names the destination that was asked for, not the listener the request came in on.
  EXPECT_EQ(loop.error().Message(), "reject loopback connection to: " + closed);
  // Once that connection is closed the same source is an ordinary client again (the dial then
  // fails only because nothing listens there).
  (*to_own)->Close();
  // The connection must still report its local address after Close, since the same source is built
  // from it again.
  auto again = dial(back(*to_own, own_port));
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().Is(component::loopback::ErrReject())) << again.error().Message();
  // No listener of the engine holds the echo server's port: a connection there cannot come back,
  // and the request that names its ends is no loop.
  auto echo_back = dial(back(*c, echo->Port()));
  ASSERT_FALSE(echo_back);
  EXPECT_FALSE(echo_back.error().Is(component::loopback::ErrReject())) << echo_back.error().Message();
  (*own)->Close();
}

}  // namespace
}  // namespace ferrox::adapter::outbound
