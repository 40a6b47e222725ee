#include "common/net/packet/buffer_packet_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/domain_name.hpp"
#include "common/net/packet/fake_buffer_conn.hpp"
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
  for (std::string_view ok : {"example.com", "a", "_dns._udp.example.com", "x-1.example.", "1a.2"}) {
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  }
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

void ExpectRead(const ReadCase& c, WaitReadResult& got, const testing::PoolCounter& pool) {
  EXPECT_EQ(Text(got.data), c.data) << c.name;
  EXPECT_EQ(static_cast<bool>(got.put), !c.data.empty()) << c.name;  // put exactly with data
  // Without data the buffer is back in the pool already; with data the caller holds it.
  EXPECT_EQ(pool.Gets() - pool.Puts(), c.data.empty() ? 0 : 1) << c.name;
  EXPECT_EQ(got.addr, c.addr) << c.name;
  EXPECT_EQ(static_cast<bool>(got.err), c.err) << c.name;
}

TEST(EnhanceBufferPacketConn, ReadsThroughReadPacket) {
  CoRunner run;
  testing::PoolCounter pool;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto conn = NewEnhancePacketConn(inner);
    EXPECT_EQ(conn->Upstream(), inner);
    EXPECT_NE(AsPacketBufferConn(conn), nullptr);
    for (const auto& c : ReadCases()) {
      inner->Push(c.in);
      auto got = co_await conn->WaitReadFrom();
      ExpectRead(c, got, pool);
    }
  }());
}

TEST(EnhanceBufferPacketConn, TakesTheWaitersBuffers) {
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
    EXPECT_EQ(inner->initialized, static_cast<int>(ReadCases().size()));

    FakeDatagram none{"", kDomain};
    none.null_buffer = true;
    inner->Push(none);
    auto only_addr = co_await conn->WaitReadFrom();
    EXPECT_TRUE(only_addr.data.empty() && !only_addr.put && !only_addr.err);
    EXPECT_EQ(only_addr.addr, kDomain);

    // Storage the waiter merely lends is copied into a pooled array the caller owns.
    FakeDatagram lent{"lent", kIPv4};
    lent.borrowed = true;
    inner->Push(lent);
    auto copied = co_await conn->WaitReadFrom();
    inner->borrowed_storage = "xxxx";
    EXPECT_EQ(Text(copied.data), "lent");
    EXPECT_TRUE(static_cast<bool>(copied.put));
    EXPECT_EQ(pool.Gets() - pool.Puts(), 1);
  }());
}

TEST(BufferPacketWrappers, OfferBufferOperationsOnlyOverBufferConns) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owner;
    auto ref = NewRefPacketConn(inner, std::move(owner));
    auto safe = NewThreadSafePacketConn(inner);
    for (const auto& conn : {ref, safe}) {
      auto bc = AsPacketBufferConn(conn);
      EXPECT_NE(bc, nullptr);
      if (!bc) co_return;
      EXPECT_EQ(conn->Upstream()->Upstream(), inner);  // the enhanced inner connection
      EXPECT_TRUE(conn->ReaderReplaceable());
      inner->Push({"pkt", kDomain});
      auto b = buf::NewPacket();
      auto r = co_await bc->ReadPacket(b);
      EXPECT_EQ(b.View(), "pkt");
      EXPECT_EQ(r.destination, kDomain);
    }
    EXPECT_TRUE(ref->WriterReplaceable());
    EXPECT_FALSE(safe->WriterReplaceable());
    EXPECT_FALSE(watch.expired());
    ref.reset();
    EXPECT_TRUE(watch.expired());

    // Over a connection without buffer operations the wrappers offer none.
    auto plain = std::make_shared<testing::PlainPacketConn>(run.executor());
    for (const auto& conn :
         {NewEnhancePacketConn(plain), NewRefPacketConn(plain, nullptr), NewThreadSafePacketConn(plain)}) {
      EXPECT_EQ(AsPacketBufferConn(conn), nullptr);
    }
  }());
}

TEST(ThreadSafeBufferPacketConn, WriteToAndWritePacketNeverOverlap) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto inner = std::make_shared<FakeBufferConn>(run.executor());
    auto safe = NewThreadSafePacketConn(inner);
    auto bc = AsPacketBufferConn(safe);
    if (!bc) co_return;
    auto write_to = [&]() -> Task<void> { co_await safe->WriteTo(Bytes("t"), kIPv4); };
    auto write_packet = [&]() -> Task<void> {
      auto b = buf::NewPacket();
      (void)b.WriteString("p");
      co_await bc->WritePacket(b, kIPv4);
    };
    auto read_packet = [&]() -> Task<void> {
      co_await asio::post(run.executor(), asio::use_awaitable);  // once a write is under way
      auto b = buf::NewPacket();
      co_await bc->ReadPacket(b);
    };
    inner->Push({"r", kIPv4});
    co_await (write_to() && write_packet() && write_to() && write_packet() && read_packet());
    EXPECT_EQ(inner->max_in_flight, 1);
    EXPECT_TRUE(inner->read_saw_write);  // the read did not wait for the writes
  }());
}

}  // namespace
}  // namespace ferrox::common::net::packet
