#include "common/net/packet/packet_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::packet {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::Text;

TEST(EnhancePacketConn, DatagramsComeWithTheirPutBack) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto b = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(a.has_value() && b.has_value());
    if (!a || !b) co_return;
    auto enhanced = NewEnhancePacketConn(*a);
    EXPECT_EQ(NewEnhancePacketConn(enhanced), enhanced);  // already enhanced: returned as it is

    co_await (*b)->WriteTo(Bytes("datagram"), (*a)->LocalAddr());
    auto got = co_await enhanced->WaitReadFrom();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(Text(got.data), "datagram");
    EXPECT_TRUE(static_cast<bool>(got.put));
    EXPECT_EQ(got.addr, (*b)->LocalAddr());
    got.put.reset();  // the put-back, exactly once

    co_await (*b)->WriteTo(std::span<const std::byte>(), (*a)->LocalAddr());
    auto empty = co_await enhanced->WaitReadFrom();
    EXPECT_FALSE(empty.err);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(static_cast<bool>(empty.put));  // its buffer is already back in the pool

    // A result dropped without an explicit put-back still returns its array (ASan would report a
    // leak or a double return otherwise).
    co_await (*b)->WriteTo(Bytes("dropped"), (*a)->LocalAddr());
    { auto dropped = co_await enhanced->WaitReadFrom(); }
    (*a)->Close();
    (*b)->Close();
  }());
}

// Records how many writes run at once on it.
class CountingPacketConn : public PacketConn {
 public:
  explicit CountingPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{0, {}, Error::Closed()}; }
  Task<IoResult> WriteTo(std::span<const std::byte> d, const Addr&) override {
    max_in_flight = std::max(max_in_flight, ++in_flight);
    for (int i = 0; i < 3; ++i) co_await asio::post(ex_, asio::use_awaitable);  // let others run
    --in_flight;
    co_return IoResult{d.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  int in_flight = 0, max_in_flight = 0;

 private:
  Executor ex_;
};

TEST(ThreadSafePacketConn, WritesNeverOverlap) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<CountingPacketConn>(run.executor());
    auto safe = NewThreadSafePacketConn(inner);
    EXPECT_TRUE(safe->ReaderReplaceable());
    EXPECT_FALSE(safe->WriterReplaceable());
    Addr to = Addr::Udp(AddrPort{IPAddr::V4(127, 0, 0, 1), 53});
    co_await (safe->WriteTo(Bytes("a"), to) && safe->WriteTo(Bytes("b"), to) && safe->WriteTo(Bytes("c"), to));
    EXPECT_EQ(inner->max_in_flight, 1);

    auto plain = NewEnhancePacketConn(inner);
    co_await (plain->WriteTo(Bytes("a"), to) && plain->WriteTo(Bytes("b"), to));
    EXPECT_EQ(inner->max_in_flight, 2);  // the counter sees overlap when nothing serialises
  }());
}

TEST(DeadlinePacketConn, LateDatagramWaitsForAReadOfItsKind) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto b = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!a || !b) co_return;
    auto conn = deadline::NewDeadlinePacketConn(*a);
    conn->SetReadDeadline(DeadlineAfter(30ms));
    auto timed_out = co_await conn->WaitReadFrom();
    EXPECT_TRUE(timed_out.err.IsTimeout());
    EXPECT_FALSE(static_cast<bool>(timed_out.put));

    // The background WaitReadFrom takes the datagram; a ReadFrom does not take that result.
    co_await (*b)->WriteTo(Bytes("late"), (*a)->LocalAddr());
    std::array<std::byte, 16> buf;
    conn->SetReadDeadline(DeadlineAfter(200ms));
    auto other_kind = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(other_kind.err.IsTimeout());
    conn->SetReadDeadline(kNoDeadline);
    auto late = co_await conn->WaitReadFrom();
    EXPECT_EQ(Text(late.data), "late");

    // A short span cuts the datagram and drops the rest.
    co_await (*b)->WriteTo(Bytes("0123456789"), (*a)->LocalAddr());
    std::array<std::byte, 4> small;
    auto cut = co_await conn->ReadFrom(small);
    EXPECT_EQ(Text(std::span(small).first(cut.n)), "0123");
    (*a)->Close();
    (*b)->Close();
  }());
}

}  // namespace
}  // namespace ferrox::common::net::packet
