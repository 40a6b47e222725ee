/*
 * Drives the outbound DNS adapter through its packet and its stream connection, with the resolver
 * service replaced by a handler that makes up the answers. The service goes into the shared DNS
 * state before the adapter is created and is reset after each test. Queries are packed to wire
 * format, written to a connection from the adapter, and the replies are parsed and matched by
 * message id.
 */
#include "adapter/outbound/dns.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "constant/metadata.hpp"
#include "context/context.hpp"
#include "dns/middleware.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"

namespace ferrox::adapter::outbound {
namespace {

namespace dnsmsg = component::dnsmsg;
using dnsmsg::Message;

// Answers each A question with 10.0.0.<id>, as many records as the name's first label says.
dns::Handler Echo() {
  return [](context::DNSContextPtr, Message q) -> Task<Result<Message>> {
    Message r = q;
    dns::SetReply(r, q, 0);
    // atoi stops at the dot: "50.example." gives 50. A label that does not start with a number
    // gives 0, which the loop bound raises to one record.
    int count = std::atoi(q.question.front().name.c_str());
    for (int i = 0; i < std::max(count, 1); ++i) {
      dnsmsg::RR rr;
      rr.name = q.question.front().name;
      rr.rrtype = dnsmsg::type::kA;
      rr.ttl = 60;
      // The third octet stays 0 below 256 records, so the records of a shorter reply are all
      // alike.
      rr.data = dnsmsg::AData{{10, 0, uint8_t(i >> 8), uint8_t(q.header.id)}};
      r.answer.push_back(rr);
    }
    co_return r;
  };
}

std::vector<std::byte> Wire(const std::string& name, uint16_t id) {
  auto w = *dnsmsg::NewQuery(name, dnsmsg::type::kA, id).Pack();
  // The span only views `w`, so the bytes are copied into the returned vector before `w` goes
  // away.
  auto b = std::as_bytes(std::span(w));
  return {b.begin(), b.end()};
}

class DnsAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrox::testing::EditDns(
        [](component::resolver::DnsState& s) { s.service = std::make_shared<dns::Service>(Echo()); });
    DnsOption opt;
    opt.Name = "dns-out";
    adapter_ = NewDnsWithOption(opt);
  }
  void TearDown() override { ferrox::testing::ResetDns(); }

  std::shared_ptr<Dns> adapter_;
  testing::CoRunner runner_;
};

TEST_F(DnsAdapter, PacketConnectionAnswersQueries) {
  EXPECT_TRUE(adapter_->SupportUDP());
  // The adapter comes in as a parameter so that the coroutine frame holds its own shared_ptr.
  // Checks inside are EXPECT, since ASSERT expands to a plain return, which a coroutine does not
  // allow.
  runner_.Run([](std::shared_ptr<Dns> a) -> Task<void> {
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::kUDP;
    auto pc = co_await a->ListenPacketContext(context::Context::Background(), md);
    EXPECT_TRUE(pc.has_value());
    // No destination was set above: the adapter itself fills in this address.
    EXPECT_EQ(md->DstIP, common::net::IPAddr::V4(127, 0, 0, 2));
    auto to = common::net::Addr::Udp({common::net::IPAddr::V4(127, 0, 0, 2), 53});

    // Two queries back to back: each answered; the second waits for the first to be read.
    auto q1 = Wire("1.example.", 1), q2 = Wire("1.example.", 2);
    EXPECT_EQ((co_await (*pc)->WriteTo(q1, to)).n, q1.size());
    EXPECT_EQ((co_await (*pc)->WriteTo(q2, to)).n, q2.size());
    // A set, so the two replies may arrive in either order.
    std::set<uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
      std::vector<std::byte> buf(2048);
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      auto m = Message::Parse({reinterpret_cast<const uint8_t*>(buf.data()), r.n});
      EXPECT_TRUE(m.has_value());
      if (m) ids.insert(m->header.id);
      EXPECT_EQ(r.from, to);
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));

    // A reply longer than the reader's buffer is cut to it.
    auto big = Wire("50.example.", 3);
    // Fifty A records need at least 16 bytes each, 800 in all, so the reply cannot fit the
    // 100-byte buffer.
    co_await (*pc)->WriteTo(big, to);
    std::vector<std::byte> small(100);
    auto cut = co_await (*pc)->ReadFrom(small);
    EXPECT_EQ(cut.n, 100u);

    // Over 2048 bytes: reported written, never answered.
    std::vector<std::byte> huge(2049, std::byte{0});
    EXPECT_EQ((co_await (*pc)->WriteTo(huge, to)).n, 2049u);

    (*pc)->Close();
    // Once closed, both directions must report an error.
    auto after = co_await (*pc)->WriteTo(q1, to);
    EXPECT_TRUE(after.err);
    std::vector<std::byte> buf(512);
    auto closed = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(closed.err);
  }(adapter_));
}

TEST_F(DnsAdapter, StreamConnectionServesSeveralQueries) {
  runner_.Run([](std::shared_ptr<Dns> a) -> Task<void> {
    auto md = std::make_shared<constant::Metadata>();
    auto c = co_await a->DialContext(context::Context::Background(), md);
    EXPECT_TRUE(c.has_value());
    for (uint16_t id : {7, 8}) {
      auto q = Wire("1.example.", id);
      // Stream framing puts the length first, high byte before low: 300 bytes would be 1, 44.
      std::vector<std::byte> framed{std::byte(q.size() >> 8), std::byte(q.size() & 0xff)};
      framed.insert(framed.end(), q.begin(), q.end());
      co_await (*c)->Write(framed);
      std::vector<std::byte> head(2);
      auto h = co_await (*c)->Read(head);
      EXPECT_EQ(h.n, 2u);
      size_t len = size_t(head[0]) << 8 | size_t(head[1]);
      std::vector<std::byte> body(len);
      size_t got = 0;
      // A read may return only part of the body, so it continues at `got`. On an error the loop
      // stops and only the bytes received are parsed.
      while (got < len) {
        auto r = co_await (*c)->Read(std::span(body).subspan(got));
        if (r.err) break;
        got += r.n;
      }
      auto m = Message::Parse({reinterpret_cast<const uint8_t*>(body.data()), got});
      EXPECT_TRUE(m.has_value());
      if (m) EXPECT_EQ(m->header.id, id);
    }
    (*c)->Close();
  }(adapter_));
}

}  // namespace
}  // namespace ferrox::adapter::outbound
