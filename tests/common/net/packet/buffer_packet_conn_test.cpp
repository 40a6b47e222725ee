/*
 * Checks how packet connections that offer network buffers are read and written through the
 * enhancing, keep-alive, write-serialising and deadline wrappers. A test pushes datagrams into a
 * fake connection, reads them back through a wrapper, then looks at the fake's counters and array
 * pointer to tell which road the data took and whether it was copied. A pool counter shows who
 * holds the arrays: gets minus puts is the number still out. The coroutines run on a CoRunner that
 * belongs to the test, and the fake must be built on that runner's executor. A separate table
 * covers the domain name syntax that decides how a destination is returned.
 */
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/domain_name.hpp"
#include "common/net/packet/fake_buffer_conn.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/pool/pool_counter.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::packet {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::FakeBufferConn;
using testing::FakeDatagram;
using testing::FakeWaiterConn;
using testing::Text;

TEST(IsDomainName, Syntax) {
  // A single trailing dot and leading underscores are accepted. A numeric last label is fine as
  // long as the name is not an IPv4 address.
  for (std::string_view ok : {"example.com", "a", "_dns._udp.example.com", "x-1.example.", "1a.2"}) {
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  }
  // The last entry is one label of 64 characters, one more than DNS allows.
  for (const std::string& bad : std::vector<std::string>
       {"", ".", "a..b", "-a.com", "a-.com", "1.2.3.4", "a b.com", "a.com..", std::string(64, 'a')}) {
    EXPECT_FALSE(IsDomainName(bad)) << bad;
  }
}

const Addr kIPv4 = Addr::Udp(AddrPort{IPAddr::V4(1, 2, 3, 4), 53});
const Addr kDomain("udp", "example.com", 80);
const Addr kBadDomain("udp", "not a name", 80);

// What WaitReadFrom of the enhanced buffer connection gives for one datagram, on both roads.
struct ReadCase {
  const char* name;
  FakeDatagram in;
  std::string data;
  Addr addr;
  bool err = false;
};

// Two destinations change on the way: udp6 is expected back as udp, and a name that fails the
// domain check becomes an invalid IP that still carries port 80.
std::vector<ReadCase> ReadCases() {
  auto v6 = IPAddr::Parse("fe80::1%3");
  const Addr v6_addr = Addr("udp", AddrPort{*v6, 443});
  return {
      {"ip destination", {"dns", kIPv4}, "dns", kIPv4},
      {"ipv6 keeps its zone", {"v6", Addr("udp6", AddrPort{*v6, 443})}, "v6", v6_addr},
      {"domain returned as it is", {"name", kDomain}, "name", kDomain},
      {"invalid domain becomes an address", {"bad", kBadDomain}, "bad", Addr::Udp(AddrPort{IPAddr(), 80})},
      {"error drops the data", {"lost", kIPv4, Error::Closed()}, "", kIPv4, true},
      {"empty datagram", {"", kIPv4}, "", kIPv4},
  };
}

// The balance of 0 or 1 holds only if nothing else is out of the pool. The callers declare the
// result inside their loop, so its array goes back before the next case is read.
void ExpectRead(const ReadCase& c, WaitReadResult& got, const testing::PoolCounter& pool) {
  EXPECT_EQ(Text(got.data), c.data) << c.name;
  EXPECT_EQ(static_cast<bool>(got.put), !c.data.empty()) << c.name;  // put exactly with data
  // Without data the buffer is back in the pool already; with data the caller holds it.
  EXPECT_EQ(pool.Gets() - pool.Puts(), c.data.empty() ? 0 : 1) << c.name;
  EXPECT_EQ(got.addr, c.addr) << c.name;
  EXPECT_EQ(static_cast<bool>(got.err), c.err) << c.name;
}

TEST(EnhancePacketConnOverBuffers, ReadsThroughReadPacket) {
  CoRunner run;
  testing::PoolCounter pool;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto conn = NewEnhancePacketConn(inner);
    EXPECT_EQ(conn->Upstream(), inner);
    EXPECT_EQ(NewEnhancePacketConn(conn), conn);  // its WaitReadFrom hands the buffers out already
    for (const auto& c : ReadCases()) {
      // Pushed before the read, so the fake finds a datagram queued and does not wait.
      inner->Push(c.in);
      auto got = co_await conn->WaitReadFrom();
      ExpectRead(c, got, pool);
    }
  }());
}

TEST(EnhancePacketConnOverBuffers, TakesTheWaitersBuffers) {
  CoRunner run;
  testing::PoolCounter pool;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeWaiterConn>(run.executor());
    auto conn = NewEnhancePacketConn(inner);
    for (const auto& c : ReadCases()) {
      inner->Push(c.in);
      auto got = co_await conn->WaitReadFrom();
      ExpectRead(c, got, pool);
      // The datagram is handed out where the waiter put it, not copied.
      if (!c.data.empty()) {
        EXPECT_EQ(got.data.data(), inner->last_array) << c.name;
      }
    }
    // Each of the reads so far initialised a waiter once. This is checked before the pushes below,
    // which raise the count further.
    EXPECT_EQ(inner->initialized, static_cast<int>(ReadCases().size()));

    FakeDatagram none{"", kDomain};
    none.null_buffer = true;
    inner->Push(none);
    auto only_addr = co_await conn->WaitReadFrom();
    // A datagram without a buffer is not an error: the address still arrives, with no data and
    // nothing to put back.
    EXPECT_TRUE(only_addr.data.empty() && !only_addr.put && !only_addr.err);
    EXPECT_EQ(only_addr.addr, kDomain);

    // Storage the waiter merely lends is copied into a pooled array the caller owns.
    FakeDatagram lent{"lent", kIPv4};
    lent.borrowed = true;
    inner->Push(lent);
    auto copied = co_await conn->WaitReadFrom();
    // Overwrites the lent storage after the read. Had the result still pointed into it, the next
    // check would see "xxxx".
    inner->borrowed_storage = "xxxx";
    EXPECT_EQ(Text(copied.data), "lent");
    EXPECT_TRUE(static_cast<bool>(copied.put));
    // Only the copy is out: the result before it holds no array.
    EXPECT_EQ(pool.Gets() - pool.Puts(), 1);
  }());
}

// Each wrapper over a connection that hands out its own buffers passes them on through WaitReadFrom
// without a copy, and forwards the buffer operations to the connection's own.
TEST(PacketWrappers, PassTheConnectionsBuffersOn) {
  const struct {
    const char* name;
    std::function<EnhancePacketConnPtr(PacketConnPtr)> wrap;
  } wrappers[] = {
      {"keep-alive", [](PacketConnPtr pc) { return NewRefPacketConn(std::move(pc), std::make_shared<int>(1)); }},
      {"write-serialising", NewThreadSafePacketConn},
      {"read deadline", deadline::NewDeadlinePacketConn},
      {"plain forwarding", [](PacketConnPtr pc) -> EnhancePacketConnPtr {
         return NewEnhancePacketConn(std::make_shared<PacketWrapper>(std::move(pc), BufferOps::kForward));
       }},
  };
  CoRunner run;
  for (const auto& w : wrappers) {
    SCOPED_TRACE(w.name);
    run.Run([&]() -> Task<void> {
      auto inner = std::make_shared<FakeWaiterConn>(run.executor());
      auto conn = w.wrap(inner);
      EXPECT_TRUE(conn->ReaderReplaceable());
      inner->Push({"pkt", kDomain});
      auto got = co_await conn->WaitReadFrom();
      EXPECT_EQ(Text(got.data), "pkt");
      // The same address as in the fake shows that the bytes were not copied on the way through
      // the wrapper.
      EXPECT_EQ(got.data.data(), inner->last_array);
      EXPECT_EQ(got.addr, kDomain);

      inner->Push({"buf", kIPv4});
      auto b = buf::NewPacket();
      auto r = co_await conn->ReadPacket(b);
      EXPECT_EQ(b.View(), "buf");
      EXPECT_EQ(r.destination, kIPv4);
      // The first datagram came through the waiter, which touches neither counter. The single
      // buffer read is therefore the ReadPacket above, and zero span reads show that no wrapper
      // fell back to ReadFrom.
      EXPECT_EQ(inner->buffer_reads, 1);
      EXPECT_EQ(inner->span_reads, 0);
    }());
  }
}

TEST(RefPacketConn, KeepsItsOwnerForItsLife) {
  CoRunner run;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  // The owner is moved in, leaving the wrapper with the last strong reference. A copy kept here
  // would stop the weak pointer from ever expiring.
  auto ref = NewRefPacketConn(std::make_shared<FakeBufferConn>(run.executor()), std::move(owner));
  EXPECT_TRUE(ref->WriterReplaceable());
  EXPECT_FALSE(watch.expired());
  ref.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadSafePacketConn, WriteToAndWritePacketNeverOverlap) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto safe = NewThreadSafePacketConn(inner);
    EXPECT_FALSE(safe->WriterReplaceable());
    // These coroutine lambdas are named because a coroutine reaches its captures through the
    // closure, which has to live until the coroutine ends.
    auto write_to = [&]() -> Task<void> { co_await safe->WriteTo(Bytes("t"), kIPv4); };
    auto write_packet = [&]() -> Task<void> {
      auto b = buf::NewPacket();
      (void)b.WriteString("p");
      co_await safe->WritePacket(b, kIPv4);
    };
    auto read_packet = [&]() -> Task<void> {
      co_await asio::post(run.executor(), asio::use_awaitable);  // once a write is under way
      auto b = buf::NewPacket();
      co_await safe->ReadPacket(b);
    };
    inner->Push({"r", kIPv4});
    // Starts all five together. Each write yields three times inside the fake, so without
    // serialising several would be in flight at once, whichever of the two write calls they came
    // from.
    co_await (write_to() && write_packet() && write_to() && write_packet() && read_packet());
    EXPECT_EQ(inner->max_in_flight, 1);
    EXPECT_TRUE(inner->read_saw_write);  // the read did not wait for the writes
  }());
}

}  // namespace
}  // namespace ferrox::common::net::packet
