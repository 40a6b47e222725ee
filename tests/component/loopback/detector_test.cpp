#include "component/loopback/detector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/net/listening_ports.hpp"

namespace ferrox::component::loopback {
namespace {

using common::net::Addr;
using common::net::AddrPort;

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

asio::io_context& TestIo() {
  static asio::io_context io;
  return io;
}

class FakeConn : public constant::Conn {
 public:
  FakeConn(Addr local, Addr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> d) override { co_return IoResult{d.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return TestIo().get_executor(); }
  std::string RemoteDestination() const override { return remote_.String(); }

 private:
  Addr local_;
  Addr remote_;
};

class FakePacketConn : public constant::PacketConn {
 public:
  explicit FakePacketConn(Addr local) : local_(std::move(local)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{}; }
  Task<IoResult> WriteTo(std::span<const std::byte> d, const Addr&) override { co_return IoResult{d.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return TestIo().get_executor(); }
  Task<Error> ResolveUDP(context::ContextPtr, constant::MetadataPtr) override { co_return Error{}; }
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override { co_return common::net::packet::WaitReadResult{}; }
  std::string RemoteDestination() const override { return "192.0.2.1"; }

 private:
  Addr local_;
};

// A request from `src` that reached the inbound at `in`, asking for `dst`.
constant::Metadata Request(std::string_view src, std::string_view in = "127.0.0.1:7890",
                           constant::Type type = constant::Type::kSocks5, std::string_view dst = "127.0.0.1:9000") {
  constant::Metadata m;
  m.Type = type;
  auto s = AP(src);
  m.SrcIP = s.addr;
  m.SrcPort = s.port;
  auto i = AP(in);
  m.InIP = i.addr;
  m.InPort = i.port;
  EXPECT_FALSE(m.SetRemoteAddress(dst));
  return m;
}

// Our outgoing connection 127.0.0.1:50123 -> 127.0.0.1:7890 (the engine's own inbound port).
TEST(LoopbackDetector, RejectsOnlyTheOtherEndOfItsOwnConnections) {
  const auto inbound = common::net::HoldListeningPort(7890);
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto conn = NewConn(d, std::make_shared<FakeConn>(Addr::Tcp(AP("127.0.0.1:50123")), Addr::Tcp(AP("127.0.0.1:7890"))));
  auto conn6 = NewConn(d, std::make_shared<FakeConn>(Addr::Tcp(AP("[::1]:50125")), Addr::Tcp(AP("[::1]:7890"))));
  struct Case {
    std::string_view name;
    constant::Metadata request;
    bool loop;
  };
  const Case cases[] = {
      {"the other end", Request("127.0.0.1:50123"), true},
      {"the other end, mapped", Request("[::ffff:127.0.0.1]:50123", "[::ffff:127.0.0.1]:7890"), true},
      // A client whose socket shares our local port but was dialled to another inbound.
      {"same local port, other inbound", Request("127.0.0.1:50123", "127.0.0.1:1080"), false},
      {"same local port, inbound on another address", Request("127.0.0.1:50123", "127.0.0.2:7890"), false},
      // The sharing client asks for the address our connection goes to: still not our connection.
      {"same local port, asks for our remote", Request("127.0.0.1:50123", "127.0.0.1:1080", constant::Type::kSocks5,
                                                       "127.0.0.1:7890"), false},
      {"other source port", Request("127.0.0.1:50124"), false},
      {"the other end over IPv6", Request("[::1]:50125", "[::1]:7890"), true},
      {"the other end over IPv6, with a zone", Request("[::1%lo]:50125", "[::1]:7890"), true},
      // IPv6 ends whose last bytes spell our IPv4 ends are other addresses.
      {"the other end's bytes in IPv6", Request("[::7f00:1]:50123", "[::7f00:1]:7890"), false},
      // A redirect rewrote our connection onto the listener: the original destination is our remote.
      {"redirected back", Request("127.0.0.1:50123", "127.0.0.1:7892", constant::Type::kRedir, "127.0.0.1:7890"), true},
      {"redirected elsewhere", Request("127.0.0.1:50123", "127.0.0.1:7892", constant::Type::kRedir, "127.0.0.1:80"),
       false},
  };
  for (const auto& c : cases) {
    Error e = CheckConn(d, c.request);
    EXPECT_EQ(static_cast<bool>(e), c.loop) << c.name;
    if (c.loop) {
      EXPECT_TRUE(e.Is(ErrReject())) << c.name;
    }
  }
  EXPECT_EQ(CheckConn(d, Request("127.0.0.1:50123")).Message(), "reject loopback connection to: 127.0.0.1:9000");
  conn->Close();
  EXPECT_FALSE(CheckConn(d, Request("127.0.0.1:50123"))) << "closing forgets the connection";

  DetectorPtr none;
  EXPECT_FALSE(CheckConn(none, Request("127.0.0.1:50123")));
}

TEST(LoopbackDetector, UdpSocketsAreKnownByTheirBoundAddress) {
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto any4 = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("0.0.0.0:40000"))));
  auto one = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("127.0.0.2:40001"))));
  auto any6 = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("[::]:40002"))));
  struct Case {
    std::string_view src;
    bool loop;
  };
  const Case cases[] = {
      {"127.0.0.1:40000", true},       {"198.51.100.7:40000", false},  // not one of our addresses
      {"127.0.0.2:40001", true},       {"127.0.0.1:40001", false},      // another address, same port
      {"127.0.0.1:40002", true},       {"[::1]:40002", true},
      {"[::1]:40000", false},          {"127.0.0.1:40003", false},
  };
  for (const auto& c : cases) {
    Error e = CheckPacketConn(d, Request(c.src));
    EXPECT_EQ(static_cast<bool>(e), c.loop) << c.src;
    if (c.loop) {
      EXPECT_TRUE(e.Is(ErrReject())) << c.src;
    }
  }
  any4->Close();
  EXPECT_FALSE(CheckPacketConn(d, Request("127.0.0.1:40000")));
}

// The record a connection object keeps itself (the direct adapter's connections): the pair is
// known until the first Forget; a connection without both ends is not recorded.
TEST(LoopbackDetector, RememberedPairsAreForgottenOnce) {
  const auto inbound = common::net::HoldListeningPort(7890);
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  Remembered r = Remember(d, FakeConn(Addr::Tcp(AP("127.0.0.1:50123")), Addr::Tcp(AP("127.0.0.1:7890"))));
  ASSERT_TRUE(r);
  EXPECT_TRUE(CheckConn(d, Request("127.0.0.1:50123")));
  r.Forget();
  EXPECT_FALSE(CheckConn(d, Request("127.0.0.1:50123")));
  // The pair recorded anew (the port reused after the close): the old record's Forget is spent.
  Remembered again = Remember(d, FakeConn(Addr::Tcp(AP("127.0.0.1:50123")), Addr::Tcp(AP("127.0.0.1:7890"))));
  r.Forget();
  EXPECT_TRUE(CheckConn(d, Request("127.0.0.1:50123"))) << "a record forgets only once";

  EXPECT_FALSE(Remember(d, FakeConn(Addr(), Addr::Tcp(AP("127.0.0.1:7890")))));
  EXPECT_FALSE(Remember(DetectorPtr(), FakeConn(Addr::Tcp(AP("127.0.0.1:50124")), Addr::Tcp(AP("127.0.0.1:80")))));
  d.reset();
  again.Forget();  // the detector is gone: nothing to forget
}

// A connection is remembered only when it can come back: to a port one of the engine's listening
// sockets holds, or to any port while a transparent inbound is up. What is remembered stays so
// after the hold that let it in is gone.
TEST(LoopbackDetector, RemembersOnlyConnectionsThatCanComeBack) {
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto remember = [&](std::string_view local, std::string_view remote) {
    return Remember(d, FakeConn(Addr::Tcp(AP(local)), Addr::Tcp(AP(remote))));
  };
  auto back = [&](std::string_view src, std::string_view in) { return static_cast<bool>(CheckConn(d, Request(src, in))); };

  Remembered elsewhere = remember("127.0.0.1:50200", "127.0.0.1:7893");
  EXPECT_FALSE(elsewhere) << "no listener holds the port";
  EXPECT_FALSE(back("127.0.0.1:50200", "127.0.0.1:7893"));

  auto listening = common::net::HoldListeningPort(7893);
  auto second = common::net::HoldListeningPort(7893);  // another thread's socket on the same port
  Remembered own = remember("127.0.0.1:50201", "127.0.0.1:7893");
  EXPECT_TRUE(own);
  EXPECT_TRUE(back("127.0.0.1:50201", "127.0.0.1:7893"));
  listening.reset();
  EXPECT_TRUE(remember("127.0.0.1:50202", "127.0.0.1:7893")) << "one socket still holds the port";
  second.reset();
  EXPECT_FALSE(remember("127.0.0.1:50203", "127.0.0.1:7893"));
  EXPECT_TRUE(back("127.0.0.1:50201", "127.0.0.1:7893")) << "remembered before the port was let go";

  {
    const auto tun = HoldTransparentInbound();
    const auto redir = HoldTransparentInbound();
    Remembered any = remember("10.0.0.2:50204", "203.0.113.5:443");
    EXPECT_TRUE(any);
    EXPECT_TRUE(static_cast<bool>(CheckConn(
        d, Request("10.0.0.2:50204", "127.0.0.1:7892", constant::Type::kTun, "203.0.113.5:443"))));
  }
  EXPECT_FALSE(remember("10.0.0.2:50205", "203.0.113.5:443")) << "no transparent inbound is left";
}

// A reload may drop the direct adapter, and its detector, while connections it opened live on.
TEST(LoopbackDetector, ConnectionsOutliveTheirDetector) {
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto conn = NewConn(d, std::make_shared<FakeConn>(Addr::Tcp(AP("127.0.0.1:50125")), Addr::Tcp(AP("127.0.0.1:80"))));
  auto pc = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("127.0.0.1:40001"))));
  d.reset();
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pc->Close());
}

}  // namespace
}  // namespace ferrox::component::loopback
