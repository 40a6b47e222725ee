#include "component/loopback/detector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
  explicit FakeConn(Addr local) : local_(std::move(local)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> d) override { co_return IoResult{d.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return Addr::Tcp(AP("192.0.2.1:80")); }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return TestIo().get_executor(); }
  std::string RemoteDestination() const override { return "192.0.2.1"; }

 private:
  Addr local_;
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

constant::Metadata Request(std::string_view src) {
  constant::Metadata m;
  auto ap = AP(src);
  m.SrcIP = ap.addr;
  m.SrcPort = ap.port;
  EXPECT_FALSE(m.SetRemoteAddress("127.0.0.1:7890"));
  return m;
}

TEST(LoopbackDetector, RejectsRequestsFromItsOwnConnections) {
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto conn = NewConn(d, std::make_shared<FakeConn>(Addr::Tcp(AP("127.0.0.1:50123"))));
  Error e = CheckConn(d, Request("127.0.0.1:50123"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrReject()));
  EXPECT_EQ(e.Message(), "reject loopback connection to: 127.0.0.1:7890");
  EXPECT_TRUE(CheckConn(d, Request("[::ffff:127.0.0.1]:50123")).Is(ErrReject()));
  EXPECT_FALSE(CheckConn(d, Request("127.0.0.1:50124")));
  conn->Close();
  EXPECT_FALSE(CheckConn(d, Request("127.0.0.1:50123"))) << "closing forgets the endpoint";

  auto pc = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("0.0.0.0:40000"))));
  EXPECT_FALSE(CheckPacketConn(d, Request("198.51.100.7:40000"))) << "not a local address";
  EXPECT_TRUE(CheckPacketConn(d, Request("127.0.0.1:40000")).Is(ErrReject()));
  pc->Close();
  EXPECT_FALSE(CheckPacketConn(d, Request("127.0.0.1:40000")));

  DetectorPtr none;
  EXPECT_FALSE(CheckConn(none, Request("127.0.0.1:50123")));
}

// A reload may drop the direct adapter, and its detector, while connections it opened live on.
TEST(LoopbackDetector, ConnectionsOutliveTheirDetector) {
  DetectorPtr d = NewDetector();
  ASSERT_TRUE(d);
  auto conn = NewConn(d, std::make_shared<FakeConn>(Addr::Tcp(AP("127.0.0.1:50125"))));
  auto pc = NewPacketConn(d, std::make_shared<FakePacketConn>(Addr::Udp(AP("127.0.0.1:40001"))));
  d.reset();
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pc->Close());
}

}  // namespace
}  // namespace ferrox::component::loopback
