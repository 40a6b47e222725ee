// Feeds arbitrary bytes to the upstream clients' reply handling as a server's answer, over both
// framings (a datagram, and the two-byte length prefix of TCP and TLS), then through everything a
// received answer meets: the disabled-type filter, the cache rules with their TTL rewrite, the
// client-subnet edit and the log forms. Nothing may read out of bounds or trust a length.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/support/bytes_conn.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream.hpp"
#include "dns/util.hpp"

namespace {

using namespace ferrox;
namespace dm = component::dnsmsg;

constexpr uint16_t kQueryId = 0x1234;

// Hands back a fixed answer, as an upstream would.
class Canned final : public dns::dnsClient {
 public:
  explicit Canned(dm::Message m) : m_(std::move(m)) {}
  std::string Address() override { return "canned"; }
  Task<Result<dm::Message>> ExchangeContext(context::ContextPtr, dm::Message) override { co_return m_; }
  void ResetConnection() override {}

 private:
  dm::Message m_;
};

// (A named function: g++ mangles a coroutine lambda inside an extern "C" function twice.)
Task<void> HandleReply(boost::asio::io_context& io, std::string input, size_t chunk, bool stream) {
  testing::BytesConn conn(io.get_executor(), std::move(input), chunk);
  const dm::Message query = dm::NewQuery("a.example.", dm::type::kA, kQueryId);
  auto reply = co_await dns::ExchangeConn(conn, query, stream);
  if (!reply) co_return;

  (void)dns::msgToLogString(*reply);
  (void)dns::msgToHTTPSRRInfo(*reply);
  (void)dns::msgToIP(*reply);

  auto filtered = dns::warpClientWithDisableTypes(std::make_shared<Canned>(*reply),
                                                  {{"disable-ipv6", "true"}, {"disable-qtype-65", "true"}});
  auto kept = co_await filtered->ExchangeContext(context::Context::Background(), query);

  auto cache = dns::newCache("", 16);
  const dm::Message& m = kept ? *kept : *reply;
  const dm::Question q = m.question.empty() ? query.question.front() : m.question.front();
  dns::putMsgToCache(*cache, q.name, q.qtype, q.qclass, m);
  auto [cached, expires, found] = dns::getMsgFromCache(*cache, q.name, q.qtype, q.qclass);
  if (found) {
    dns::updateMsgTTL(cached, uint32_t(m.header.id % 7));
    dns::setMsgTTL(cached, 1);
    (void)cached.Pack();
  }

  dm::Message edited = *reply;
  dns::setEdns0Subnet(edited, common::net::Prefix(common::net::IPAddr::V4(192, 0, 2, 1), 24), true);
  (void)edited.Pack();
  (void)dns::handleMsgWithEmptyAnswer(*reply).Pack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the framing and the chunking of reads.
  const bool stream = (data[0] & 1) != 0;
  const size_t chunk = size_t(data[0] >> 1) % 7 + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, HandleReply(io, std::move(input), chunk, stream), boost::asio::detached);
  io.run();
  return 0;
}
