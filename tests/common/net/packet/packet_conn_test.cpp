/*
 * Runs the packet connection wrappers over real UDP sockets on loopback, and checks who owns each
 * datagram's array, how segment runs are split, how writes are serialised and what a deadline does
 * to a late datagram. WaitReadFrom returns data together with a put handle; resetting or
 * destroying the handle gives the array back to the pool. The put-back test crosses the ways a
 * reader can finish with both wrappers and compares the pool's gets and puts once the runner is
 * gone. Write overlap is measured on a fake connection, since a socket would not show it.
 */
#include "common/net/packet/packet_conn.hpp"

#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/udp_conn.hpp"
#include "common/pool/pool_counter.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::packet {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::Text;

struct UdpPair {
  std::shared_ptr<UdpConn> a, b;
};
// Two UDP sockets on loopback ports of their own.
std::optional<UdpPair> LoopbackPair(const Executor& ex) {
  // Port 0 lets the system choose a free port, so parallel test runs do not clash. The tests learn
  // the real one from LocalAddr.
  auto a = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto b = UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  // EXPECT and an empty result instead of ASSERT, which can only be used in a function returning
  // void. Callers leave with co_return when the pair is missing.
  EXPECT_TRUE(a.has_value() && b.has_value());
  if (!a || !b) return std::nullopt;
  return UdpPair{*a, *b};
}

TEST(EnhancePacketConn, DatagramsComeWithTheirPutBack) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto pair = LoopbackPair(co_await asio::this_coro::executor);
    if (!pair) co_return;
    auto [a, b] = *pair;
    auto enhanced = NewEnhancePacketConn(a);
    EXPECT_EQ(NewEnhancePacketConn(enhanced), enhanced);  // already enhanced: returned as it is

    co_await b->WriteTo(Bytes("datagram"), a->LocalAddr());
    auto got = co_await enhanced->WaitReadFrom();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(Text(got.data), "datagram");
    EXPECT_TRUE(static_cast<bool>(got.put));
    EXPECT_EQ(got.addr, b->LocalAddr());
    got.put.reset();  // the put-back, exactly once

    // UDP allows an empty datagram, so a read with no data and no error is a real arrival and not
    // the end of the stream.
    co_await b->WriteTo(std::span<const std::byte>(), a->LocalAddr());
    auto empty = co_await enhanced->WaitReadFrom();
    EXPECT_FALSE(empty.err);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(static_cast<bool>(empty.put));  // its buffer is already back in the pool

    // A result dropped without an explicit put-back still returns its array (ASan would report a
    // leak or a double return otherwise).
    co_await b->WriteTo(Bytes("dropped"), a->LocalAddr());
    { auto dropped = co_await enhanced->WaitReadFrom(); }
    a->Close();
    b->Close();
  }());
}

// A run written in one go arrives as its datagrams, whether the reader takes them one by one or as
// a coalesced run it splits by the segment size.
TEST(UdpConn, SegmentRunsArriveAsTheirDatagrams) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto pair = LoopbackPair(co_await asio::this_coro::executor);
    if (!pair) co_return;
    auto [a, b] = *pair;
    std::vector<std::byte> data(3 * 100 + 40);
    // Numbers the bytes by segment: 0 to 99 hold 1, 100 to 199 hold 2, 200 to 299 hold 3 and the
    // last 40 hold 4. One byte then tells which segment a datagram carries.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i / 100 + 1);
    const std::vector<size_t> sizes{100, 100, 100, 40};

    auto one_by_one = co_await a->WriteSegments(data, 100, b->LocalAddr());
    EXPECT_FALSE(one_by_one.err);
    EXPECT_EQ(one_by_one.n, data.size());
    std::vector<std::byte> buf(2048);
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto r = co_await b->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, sizes[i]);
      EXPECT_EQ(r.from, a->LocalAddr());
      // The first byte names the segment, so this also checks the order of arrival.
      EXPECT_EQ(buf[0], static_cast<std::byte>(i + 1));
    }

    auto run_write = co_await a->WriteSegments(data, 100, b->LocalAddr());
    EXPECT_FALSE(run_write.err);
    std::vector<size_t> got;
    std::vector<std::byte> joined;
    // The reader may get the run whole or in several pieces, so it collects until all 340 bytes
    // are in and does not count reads.
    while (joined.size() < data.size()) {
      auto r = co_await b->ReadSegments(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.from, a->LocalAddr());
      // Leaves on a read that brings no progress. A segment size of 0 would also keep the loop
      // below from ever advancing.
      if (r.err || r.n == 0 || r.segment == 0) break;
      // Rebuilds the datagram sizes from a coalesced read. With n = 340 and segment = 100 the
      // offsets 0, 100, 200 and 300 give 100, 100, 100 and min(100, 40) = 40.
      for (size_t at = 0; at < r.n; at += r.segment) got.push_back(std::min(r.segment, r.n - at));
      joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(joined, data);
    a->Close();
    b->Close();
  }());
}

// Every datagram array goes back to the pool exactly once, whichever way the reader leaves it and
// whichever wrapper read it (a deadline wrapper keeps late datagrams for a later read).
TEST(PacketPutBack, EveryPathGivesEachArrayBackOnce) {
  using Path = std::function<Task<void>(EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to)>;
  auto pause = []() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  const struct {
    const char* name;
    Path path;
  } paths[] = {
      {"read and put back",
       [](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         co_await peer->WriteTo(Bytes("datagram"), to);
         auto got = co_await conn->WaitReadFrom();
         EXPECT_EQ(Text(got.data), "datagram");
         got.put.reset();
       }},
      {"put back on another thread",
       [](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         co_await peer->WriteTo(Bytes("datagram"), to);
         auto got = co_await conn->WaitReadFrom();
         EXPECT_TRUE(static_cast<bool>(got.put));
         // The handle moves into the thread, and the lambda is mutable so that it can reset it.
         // Joining at once ensures the array is back before the pool is counted.
         std::thread([put = std::move(got.put)]() mutable { put.reset(); }).join();
       }},
      {"handle dropped",
       [](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         co_await peer->WriteTo(Bytes("dropped"), to);
         auto dropped = co_await conn->WaitReadFrom();
         EXPECT_FALSE(dropped.err);
       }},
      {"empty datagram",
       [](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         co_await peer->WriteTo(std::span<const std::byte>(), to);
         auto empty = co_await conn->WaitReadFrom();
         EXPECT_FALSE(static_cast<bool>(empty.put));
       }},
      {"read with error",
       [](EnhancePacketConnPtr conn, PacketConnPtr, Addr) -> Task<void> {
         // Closed before the read, so the read fails without a datagram. An array taken for it
         // must still go back.
         conn->Close();
         auto failed = co_await conn->WaitReadFrom();
         EXPECT_TRUE(failed.err);
       }},
      {"late datagram read after the timeout",
       [pause](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         // The first read times out with nothing sent. Under the deadline wrapper it stays pending
         // in the background and receives the datagram sent next.
         conn->SetReadDeadline(DeadlineAfter(20ms));
         EXPECT_TRUE((co_await conn->WaitReadFrom()).err.IsTimeout());
         co_await peer->WriteTo(Bytes("late"), to);
         co_await pause();
         // The old deadline has passed and would fail the next read as well, so it is lifted
         // first.
         conn->SetReadDeadline(kNoDeadline);
         auto late = co_await conn->WaitReadFrom();
         EXPECT_EQ(Text(late.data), "late");
       }},
      {"closed with a datagram still unread",
       [pause](EnhancePacketConnPtr conn, PacketConnPtr peer, Addr to) -> Task<void> {
         conn->SetReadDeadline(DeadlineAfter(20ms));
         EXPECT_TRUE((co_await conn->WaitReadFrom()).err.IsTimeout());
         co_await peer->WriteTo(Bytes("never read"), to);
         co_await pause();
         // The late datagram is never asked for, so its array has to be returned when the
         // connection is torn down.
         conn->Close();
       }},
  };
  const struct {
    const char* name;
    std::function<EnhancePacketConnPtr(PacketConnPtr)> wrap;
  } wrappers[] = {{"enhanced", NewEnhancePacketConn}, {"deadline", deadline::NewDeadlinePacketConn}};

  for (const auto& w : wrappers) {
    for (const auto& p : paths) {
      // Declared outside the runner's block, so it still counts the arrays returned while the
      // runner is destroyed.
      testing::PoolCounter counter;
      {
        CoRunner run;
        run.Run([&]() -> Task<void> {
          auto pair = LoopbackPair(co_await asio::this_coro::executor);
          if (!pair) co_return;
          auto [a, b] = *pair;
          auto conn = w.wrap(a);
          co_await p.path(conn, b, a->LocalAddr());
          // Some paths have closed the connection already, so Close has to bear a second call.
          conn->Close();
          b->Close();
        }());
      }  // whatever is still parked on the runner goes with it
      // Guards the comparison below, which would also hold as 0 == 0 if no array had been taken
      // from the pool.
      EXPECT_GT(counter.Gets(), 0) << w.name << ": " << p.name;
      EXPECT_EQ(counter.Gets(), counter.Puts()) << w.name << ": " << p.name;
    }
  }
}

// Records how many writes run at once on it.
class CountingPacketConn : public PacketConn {
 public:
  explicit CountingPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{0, {}, Error::Closed()}; }
  Task<IoResult> WriteTo(std::span<const std::byte> d, const Addr&) override {
    // Counts this write before the first yield, so the peak includes writes suspended in the loop
    // below. Without those yields each write would end before the next began, and overlap could
    // not be seen.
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
    // Readers may bypass the wrapper, as it adds nothing to reads. Writers may not, since going
    // straight to the inner connection would skip the serialising.
    EXPECT_TRUE(safe->ReaderReplaceable());
    EXPECT_FALSE(safe->WriterReplaceable());
    Addr to = Addr::Udp(AddrPort{IPAddr::V4(127, 0, 0, 1), 53});
    // The && operator starts all three writes together and waits for them all.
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
    auto pair = LoopbackPair(co_await asio::this_coro::executor);
    if (!pair) co_return;
    auto [a, b] = *pair;
    auto conn = deadline::NewDeadlinePacketConn(a);
    conn->SetReadDeadline(DeadlineAfter(30ms));
    auto timed_out = co_await conn->WaitReadFrom();
    EXPECT_TRUE(timed_out.err.IsTimeout());
    // A timed-out read hands out no array, so the caller has nothing to put back.
    EXPECT_FALSE(static_cast<bool>(timed_out.put));

    // The background WaitReadFrom takes the datagram; a ReadFrom does not take that result.
    co_await b->WriteTo(Bytes("late"), a->LocalAddr());
    std::array<std::byte, 16> buf;
    // A fresh deadline replaces the expired one. This read must time out although a datagram has
    // arrived, because that datagram is kept for WaitReadFrom.
    conn->SetReadDeadline(DeadlineAfter(200ms));
    auto other_kind = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(other_kind.err.IsTimeout());
    conn->SetReadDeadline(kNoDeadline);
    // The same kind of read as the one that timed out, so it collects the kept result.
    auto late = co_await conn->WaitReadFrom();
    EXPECT_EQ(Text(late.data), "late");

    // A short span cuts the datagram and drops the rest.
    co_await b->WriteTo(Bytes("0123456789"), a->LocalAddr());
    // Four bytes for a datagram of ten: the read returns "0123", and the other six are lost and
    // not kept for a later read.
    std::array<std::byte, 4> small;
    auto cut = co_await conn->ReadFrom(small);
    EXPECT_EQ(Text(std::span(small).first(cut.n)), "0123");
    a->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace ferrox::common::net::packet
