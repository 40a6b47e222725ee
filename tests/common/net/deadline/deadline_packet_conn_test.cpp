/*
 * Checks the same late-read rule for packet connections: a deadline ends the caller's wait, while
 * the inner read goes on and its packet goes to a later read. Packets are pushed into fake inner
 * connections only after a timeout, which makes them late. There are two ways to read, ReadPacket
 * into the caller's buffer and a read waiter that returns its own, and a kept packet goes only to
 * the kind of read that started it.
 */
#include "common/net/deadline/deadline_packet_conn.hpp"

#include <gtest/gtest.h>

#include "common/net/packet/fake_buffer_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::deadline {
namespace {

using testing::CoRunner;
using testing::FakeBufferConn;
using testing::FakeWaiterConn;

// Pushed with the packets and compared after the reads, to show that a kept packet keeps its
// destination too.
const Addr kTo = Addr::Udp(AddrPort{IPAddr::V4(10, 0, 0, 1), 53});

TEST(DeadlinePacketConnBuffers, LateReadPacketGoesToTheNextRead) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto conn = NewDeadlinePacketConn(inner);

    conn->SetReadDeadline(DeadlineAfter(30ms));
    auto cut = buf::NewPacket();
    // Nothing has been pushed yet, so only the deadline can end this read; the buffer and the
    // destination must both stay empty.
    auto timed_out = co_await conn->ReadPacket(cut);
    EXPECT_TRUE(timed_out.err.IsTimeout());
    EXPECT_TRUE(timed_out.destination.IsEmpty());
    EXPECT_TRUE(cut.IsEmpty());

    inner->Push({"late", kTo});  // taken by the background read the deadline cut short
    inner->Push({"next", kTo});
    conn->SetReadDeadline(kNoDeadline);
    // Order matters: the packet kept from the cut read comes out before the one still queued, one
    // packet for each read.
    for (std::string_view want : {"late", "next"}) {
      // 4 bytes of headroom put the start at 4. It must still be 4 after the read, with the
      // packet's bytes behind it.
      auto b = buf::Buffer::NewWithHeadroom(4, 64, 0);
      auto r = co_await conn->ReadPacket(b);
      EXPECT_EQ(b.View(), want);
      EXPECT_EQ(b.Start(), 4u);  // appended after the caller's headroom
      EXPECT_EQ(r.destination, kTo);
      EXPECT_FALSE(r.err);
    }
  }());
}

TEST(DeadlinePacketConnBuffers, LateWaitReadPacketGoesToTheNextRead) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeWaiterConn>(run.executor());
    auto conn = NewDeadlinePacketConn(inner);
    auto waiter = conn->CreateReadWaiter();
    EXPECT_NE(waiter, nullptr);
    // A failed EXPECT goes on, so this return prevents a call through a null waiter.
    if (!waiter) co_return;
    EXPECT_FALSE(waiter->InitializeReadWaiter({}));
    // Setting up the outer waiter must reach the inner connection's waiter, once.
    EXPECT_EQ(inner->initialized, 1);

    conn->SetReadDeadline(DeadlineAfter(30ms));
    // The wait is cut, but the inner wait goes on and will take the packet pushed next.
    auto timed_out = co_await waiter->WaitReadPacket();
    EXPECT_TRUE(timed_out.err.IsTimeout());
    EXPECT_TRUE(timed_out.buffer.IsNull());

    // A read of another kind leaves the kept buffer to the waiter.
    inner->Push({"late", kTo});
    conn->SetReadDeadline(DeadlineAfter(100ms));
    auto other = buf::NewPacket();
    // "late" has been pushed, yet this read runs into its 100ms deadline: the packet belongs to
    // the waiter's pending read and is neither copied over nor dropped.
    auto other_kind = co_await conn->ReadPacket(other);
    EXPECT_TRUE(other_kind.err.IsTimeout());

    conn->SetReadDeadline(kNoDeadline);
    // The deadline is cleared and nothing new was pushed, so this can only return the kept buffer.
    auto late = co_await waiter->WaitReadPacket();
    EXPECT_EQ(late.buffer.View(), "late");
    EXPECT_EQ(late.destination, kTo);
  }());
}

TEST(DeadlinePacketConnBuffers, HandsOutAReadWaiterOnlyOverOne) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto plain = NewDeadlinePacketConn(std::make_shared<testing::PlainPacketConn>(run.executor()));
    // A null result is how a caller learns that there is no waiter and that it has to use
    // ReadPacket.
    EXPECT_EQ(plain->CreateReadWaiter(), nullptr);
    // Through the keep-alive wrapper, which reads buffers but hands out none of its own.
    auto no_waiter = NewDeadlinePacketConn(
        packet::NewRefPacketConn(std::make_shared<FakeBufferConn>(run.executor()), nullptr));
    EXPECT_EQ(no_waiter->CreateReadWaiter(), nullptr);
    auto waiting = std::make_shared<FakeWaiterConn>(run.executor());
    auto over_waiting = NewDeadlinePacketConn(waiting);
    // The wrapper enforces read deadlines itself, so it must not ask for another such layer on
    // top.
    EXPECT_FALSE(static_cast<DeadlinePacketConn&>(*over_waiting).NeedAdditionalReadDeadline());

    // Writes and the write deadline go straight to the inner connection; SetDeadline arms the
    // read deadline as well.
    auto b = buf::NewPacket();
    (void)b.WriteString("w");
    EXPECT_FALSE(co_await over_waiting->WritePacket(b, kTo));
    EXPECT_EQ(waiting->max_in_flight, 1);
    // Kept in a variable because a second DeadlineAfter call could give another time, and the
    // check below compares for equality.
    const Deadline past = DeadlineAfter(-1ms);
    over_waiting->SetDeadline(past);
    EXPECT_EQ(waiting->write_deadline, past);
    auto r = buf::NewPacket();
    // No packet was pushed, so the timeout shows that SetDeadline reached the read side as well.
    EXPECT_TRUE((co_await over_waiting->ReadPacket(r)).err.IsTimeout());
  }());
}

}  // namespace
}  // namespace ferrox::common::net::deadline
