/*
 * Checks the DNS relay over UDP datagrams and over a length-prefixed TCP stream, using real
 * loopback sockets. The fixture installs FakeService as the DNS service; queries are packed to
 * wire form, pass through RelayDnsPacket or RelayDnsConn, and the replies are parsed again to
 * inspect header bits, ids and record counts. In the socket tests, server and client coroutines
 * share one io_context and thread, so the results they collect need no locking.
 */
#include "component/resolver/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/net/tcp_conn.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"

namespace ferrox::component::resolver {
namespace {

namespace dns = dnsmsg;
using asio::ip::tcp;
using asio::ip::udp;

// Answers every A question with one address, "big.test" with 200 addresses (over 2048 bytes),
// and fails "fail.test".
class FakeService : public Service {
 public:
  // Fills in neither the id nor the question of the reply, so where the tests find these in a
  // reply, the relay has put them there.
  Task<Result<dns::Message>> ServeMsg(ContextPtr, dns::Message q) override {
    if (q.question.empty() || q.question[0].name == "fail.test.") co_return Error::New("upstream failed");
    dns::Message r;
    r.header.recursion_desired = false;  // the reply rule restores the query's bits for opcode 0
    // Something other than success, so that a test can see whether the relay keeps the service's
    // code.
    r.header.rcode = dns::rcode::kNameError;
    // Even with each name compressed to a 2-byte pointer, an A record takes 16 bytes, so 200 of
    // them need 3200 bytes and cannot fit in 2048.
    int count = q.question[0].name == "big.test." ? 200 : 1;
    for (int i = 0; i < count; ++i) {
      // Splitting the index by 250 keeps both octets in range and the addresses distinct; record
      // 199 is 198.51.0.199.
      r.answer.push_back(dns::RR{q.question[0].name, dns::type::kA, dns::kClassINET, 60,
                                 dns::AData{{198, 51, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250)}}});
    }
    co_return r;
  }
};

// Names are given without the final dot, while the service compares them in the dotted form.
std::vector<uint8_t> Query(const std::string& name, uint16_t id) { return *dns::NewQuery(name, dns::type::kA, id).Pack(); }

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrox::testing::EditDns([](DnsState& s) { s.service = std::make_shared<FakeService>(); });
  }
  void TearDown() override { ferrox::testing::ResetDns(); }
};

TEST_F(Relay, AnswersADatagramAndTruncatesOver2048Bytes) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client reads back from local_endpoint.
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<dns::Message> replies;
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        std::vector<uint8_t> buf(2048);
        // Serves exactly as many datagrams as the client sends; one round more would keep the
        // io_context busy until its time limit.
        for (int i = 0; i < 2; ++i) {
          udp::endpoint from;
          size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          // The DNS adapter uses one buffer for the query and the reply.
          auto reply = co_await RelayDnsPacket(nullptr, {buf.data(), n}, buf, 2048);
          EXPECT_TRUE(reply) << reply.error().Message();
          co_await server.async_send_to(asio::buffer(reply->data(), reply->size()), from, asio::use_awaitable);
        }
      });
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        // The big query goes second, over the buffer already used for the small reply, so bytes
        // left from the first exchange would show up in it.
        for (auto [name, id] : {std::pair{"small.test", 1}, std::pair{"big.test", 2}}) {
          auto q = Query(name, static_cast<uint16_t>(id));
          co_await client.async_send_to(asio::buffer(q), server.local_endpoint(), asio::use_awaitable);
          std::vector<uint8_t> in(65535);
          size_t n = co_await client.async_receive(asio::buffer(in), asio::use_awaitable);
          EXPECT_LE(n, 2048u);
          replies.push_back(*dns::Message::Parse({in.data(), n}));
        }
      });
  // Returns as soon as both coroutines finish. The limit turns a lost datagram into a failed size
  // check instead of a hang.
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].header.id, 1);
  EXPECT_TRUE(replies[0].header.response);
  // The service cleared this bit, so it can only have been restored from the query.
  EXPECT_TRUE(replies[0].header.recursion_desired);
  EXPECT_EQ(replies[0].header.rcode, dns::rcode::kNameError) << "the answer's rcode is kept";
  EXPECT_FALSE(replies[0].header.truncated);
  EXPECT_EQ(replies[1].header.id, 2);
  EXPECT_TRUE(replies[1].header.truncated);
  // Truncation drops records until the reply fits but keeps some, rather than sending an empty
  // answer.
  EXPECT_GT(replies[1].answer.size(), 0u);
  EXPECT_LT(replies[1].answer.size(), 200u);
}

TEST_F(Relay, ReplyRule) {
  // Relays one query with no socket involved and returns the parsed reply. Here the query and the
  // reply area are separate buffers, unlike in the datagram test.
  auto run = [](dns::Message q) {
    asio::io_context io;
    dns::Message out;
    ferrox::testing::Spawn(
        io,
        [&]() -> Task<void> {
          auto wire = *q.Pack();
          std::vector<uint8_t> area(512);
          auto r = co_await RelayDnsPacket(nullptr, wire, area, 0);
          EXPECT_TRUE(r);
          if (r) out = *dns::Message::Parse(r->bytes());
        });
    io.run();
    return out;
  };
  dns::Message two = dns::NewQuery("one.test", dns::type::kA, 7);
  // With two questions in the query, the reply is expected to carry just the first.
  two.question.push_back(dns::Question{"two.test.", dns::type::kA, dns::kClassINET});
  EXPECT_EQ(run(two).question.size(), 1u);
  EXPECT_EQ(run(two).question[0].name, "one.test.");

  dns::Message notify = dns::NewQuery("one.test", dns::type::kA, 8);
  // Opcode 0 is a standard query. With another opcode the query's recursion bit is not copied
  // back, so the cleared bit from the service shows through.
  notify.header.opcode = 4;
  EXPECT_FALSE(run(notify).header.recursion_desired) << "non-standard opcodes keep the answer's bits";

  // A service error must not leave the client without a reply: it gets a server failure under its
  // own id.
  auto fail = run(dns::NewQuery("fail.test", dns::type::kA, 9));
  EXPECT_EQ(fail.header.id, 9);
  EXPECT_EQ(fail.header.rcode, dns::rcode::kServerFailure);
  // Drops the service installed by SetUp. Having no service must look the same to the client as a
  // failing one.
  ferrox::testing::ResetDns();
  auto none = run(dns::NewQuery("x.test", dns::type::kA, 10));
  EXPECT_EQ(none.header.id, 10);
  EXPECT_EQ(none.header.rcode, dns::rcode::kServerFailure);
}

// A relay on an accepted loopback stream; the client's bytes are written and everything it gets
// back is read until the relay closes the connection.
std::vector<uint8_t> StreamExchange(const std::vector<uint8_t>& sent, Error* relay_result) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<uint8_t> got;
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        *relay_result = co_await RelayDnsConn(nullptr, common::net::TcpConn::Make(std::move(s)), 5s);
      });
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        tcp::socket c(io);
        co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await asio::async_write(c, asio::buffer(sent), asio::use_awaitable);
        // Closes the sending side alone: the relay sees the end of the input after the last query,
        // while replies can still be read.
        c.shutdown(tcp::socket::shutdown_send);
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // Appending before the error check is fine, as the count is 0 at the end of the stream.
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
          if (ec) break;
        }
      });
  // Longer than the 5 seconds given to the relay, so a relay that runs into its own time limit can
  // still finish and store its result.
  io.run_for(std::chrono::seconds(10));
  return got;
}

// Puts the length in front as two bytes, high byte first: 300 bytes become 0x01 0x2c. Messages
// must stay within 65535 bytes, as higher bits of the size are cut off.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

TEST_F(Relay, AnswersLengthPrefixedQueriesOnAStream) {
  auto sent = Framed(Query("a.test", 1));
  auto second = Framed(Query("big.test", 2));
  // Both queries leave in one write, so the relay has to split them by their length prefixes.
  sent.insert(sent.end(), second.begin(), second.end());
  Error result;
  auto got = StreamExchange(sent, &result);
  // A client that stops sending between two messages is a normal end, not an error.
  EXPECT_FALSE(result) << result.Message();
  std::vector<uint16_t> ids;
  size_t pos = 0;
  // Walks the frames as the relay wrote them; the assertion in the loop catches a length that runs
  // past the received bytes.
  while (pos + 2 <= got.size()) {
    size_t n = size_t(got[pos]) << 8 | got[pos + 1];
    ASSERT_LE(pos + 2 + n, got.size());
    auto m = dns::Message::Parse({got.data() + pos + 2, n});
    ASSERT_TRUE(m);
    ids.push_back(m->header.id);
    if (m->header.id == 2) {
      EXPECT_EQ(m->answer.size(), 200u) << "streams are not truncated";
      EXPECT_FALSE(m->header.truncated);
    }
    pos += 2 + n;
  }
  // Replies come back in the order of the queries, although the second is far larger.
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
}

TEST_F(Relay, StreamEndsOnOversizedLengthOrUnparsableQuery) {
  Error result;
  // The bytes 0x40 0x01 are the length prefix 16385, with no message after it. The relay ends the
  // stream on the length alone and reports no error.
  EXPECT_TRUE(StreamExchange({0x40, 0x01}, &result).empty()) << "16385 is refused without a reply";
  EXPECT_FALSE(result);
  // A length of zero is accepted as a frame, but its empty message fails to parse. That ends the
  // stream with an error, which replaces the earlier result.
  EXPECT_TRUE(StreamExchange({0x00, 0x00}, &result).empty());
  EXPECT_TRUE(result) << "an empty query does not parse";
}

}  // namespace
}  // namespace ferrox::component::resolver
