// The DNS server's request handling: header checks, then the handler chain (hosts, fake-IP,
// mapping) in front of a resolver that echoes an address. Any reply must parse, be a response and
// carry the request's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/middleware.hpp"
#include "dns/server.hpp"

namespace {

namespace dnsmsg = ferrox::component::dnsmsg;
using ferrox::Result;
using ferrox::Task;
using dnsmsg::Message;

// Aborts instead of using assert, so the checks still fire when NDEBUG is defined and the fuzzer
// records a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Answers any query type with the same A record, and fails the three lookups and ResolveECH with
// an error.
class EchoResolver : public ferrox::component::resolver::Resolver {
 public:
  void ClearCache() override {}
  Task<Result<Message>> ExchangeContext(ferrox::context::ContextPtr, Message msg) override {
    // Copying the query keeps its id and question. The response bit isn't set here, so the QR
    // check below depends on the code that handles the reply afterwards.
    Message r = msg;
    dnsmsg::RR rr;
    // front() needs a non-empty question list, so a message without a question must not get this
    // far.
    rr.name = msg.question.front().name;
    rr.rrtype = dnsmsg::type::kA;
    rr.data = dnsmsg::AData{{93, 184, 216, 34}};
    r.answer.push_back(rr);
    co_return r;
  }
  bool Invalid() const override { return true; }
  Task<Result<ferrox::component::resolver::IPList>> LookupIP(ferrox::context::ContextPtr, std::string) override {
    co_return ferrox::Error::New("unused");
  }
  Task<Result<ferrox::component::resolver::IPList>> LookupIPv4(ferrox::context::ContextPtr, std::string) override {
    co_return ferrox::Error::New("unused");
  }
  Task<Result<ferrox::component::resolver::IPList>> LookupIPv6(ferrox::context::ContextPtr, std::string) override {
    co_return ferrox::Error::New("unused");
  }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(ferrox::context::ContextPtr, std::string) override {
    co_return ferrox::Error::New("unused");
  }
};

std::shared_ptr<ferrox::dns::Service> MakeService() {
  auto pool = *ferrox::component::fakeip::Pool::NewMemory(*ferrox::common::net::Prefix::Parse("198.18.0.1/16"), 64);
  auto enh = ferrox::dns::NewEnhancer(true, ferrox::dns::DNSMode::kFakeIP, pool, nullptr, nullptr, 1, true);
  return std::make_shared<ferrox::dns::Service>(
      ferrox::dns::newHandler(std::make_shared<EchoResolver>(), true, enh));
}

// wire and svc are taken by value so they live in the coroutine frame; out is a bare pointer and
// must outlive io.run().
Task<void> Handle(std::vector<uint8_t> wire, std::shared_ptr<ferrox::dns::Service> svc,
                  std::optional<std::vector<uint8_t>>* out) {
  *out = co_await ferrox::dns::HandleRequest(wire, svc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by every input, so state the service keeps carries over between runs.
  static auto service = MakeService();
  boost::asio::io_context io;
  std::optional<std::vector<uint8_t>> reply;
  std::vector<uint8_t> wire(data, data + size);
  boost::asio::co_spawn(io, Handle(wire, service, &reply), boost::asio::detached);
  io.run();
  if (!reply) return 0;
  // A DNS header is 12 bytes; these two size checks must precede the indexing below.
  Check(size >= 12);
  Check(reply->size() >= 12);
  Check((*reply)[0] == data[0] && (*reply)[1] == data[1]);
  // The top bit of byte 2 is QR: 0x81 passes, 0x01 aborts.
  Check(((*reply)[2] & 0x80) != 0);
  // A bare 12-byte header is accepted without parsing.
  if (reply->size() > 12) Check(Message::Parse(*reply).has_value());
  return 0;
}
