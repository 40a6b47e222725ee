// The DNS and cache routes and DNS over HTTPS, over a resolver and DNS service of the test's own:
// curl for GET and POST, kdig for POST over HTTP/2 and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/convert/base64.hpp"
#include "component/http/peers.hpp"
#include "component/resolver/resolver.hpp"
#include "component/tls/config.hpp"
#include "route_fixture.hpp"
#include "support/dns_edit.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace ferrox::hub::route::testing {
namespace {

namespace fs = std::filesystem;
namespace dnsmsg = component::dnsmsg;
namespace resolver = component::resolver;

// Answers every A question with 192.0.2.1; "big.example." with enough TXT records to pass 2048
// bytes; "fail.example." with an error.
dnsmsg::Message Answer(const dnsmsg::Message& q) {
  dnsmsg::Message m;
  // The id is echoed because replies are compared byte for byte with Expected().
  m.header.id = q.header.id;
  m.header.response = true;
  m.header.recursion_desired = q.header.recursion_desired;
  m.header.recursion_available = true;
  m.question = q.question;
  // A message without a question gets an empty answer; front() below needs at least one entry.
  if (q.question.empty()) return m;
  const auto& question = q.question.front();
  if (question.name == "big.example.") {
    // Each record holds 1 + 100 bytes of data, so 40 of them come to 4040 bytes before names and
    // headers, well past the 2048 limit.
    for (int i = 0; i < 40; ++i) {
      // RawData is the record's wire form. A TXT string starts with its length, here one byte of
      // 100, followed by 100 letters: 'a' for i = 0, 'z' for i = 25, then 'a' again.
      std::vector<uint8_t> txt(1, 100);
      txt.insert(txt.end(), 100, static_cast<uint8_t>('a' + i % 26));
      m.answer.push_back({question.name, dnsmsg::type::kTXT, dnsmsg::kClassINET, 60, dnsmsg::RawData{txt}});
    }
  } else if (question.qtype == dnsmsg::type::kA) {
    m.answer.push_back({question.name, dnsmsg::type::kA, dnsmsg::kClassINET, 300, dnsmsg::AData{{192, 0, 2, 1}}});
  }
  return m;
}

// The resolver behind /dns/query and the DNS cache flush. Lookups other than ExchangeContext
// return empty lists, as these tests look at whole messages.
class FakeResolver final : public resolver::Resolver {
 public:
  void ClearCache() override { cleared++; }
  Task<Result<dnsmsg::Message>> ExchangeContext(resolver::ContextPtr, dnsmsg::Message msg) override {
    // Names in a DNS message end in a dot, so the request's "fail.example" matches here with one
    // added. The angle brackets in the text let the test see how the JSON reply escapes them.
    if (!msg.question.empty() && msg.question.front().name == "fail.example.") co_return Error::New("upstream <down>");
    co_return Answer(msg);
  }
  bool Invalid() const override { return true; }
  Task<Result<resolver::IPList>> LookupIP(resolver::ContextPtr, std::string) override { co_return resolver::IPList{}; }
  Task<Result<resolver::IPList>> LookupIPv4(resolver::ContextPtr, std::string) override { co_return resolver::IPList{}; }
  Task<Result<resolver::IPList>> LookupIPv6(resolver::ContextPtr, std::string) override { co_return resolver::IPList{}; }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(resolver::ContextPtr, std::string) override {
    co_return std::vector<uint8_t>{};
  }
  // Raised on the server's threads and polled by the test, hence atomic.
  std::atomic<int> cleared{0};
};

// Stands behind DNS over HTTPS and answers without going through FakeResolver, so "fail.example."
// is no error here.
class FakeService final : public resolver::Service {
 public:
  Task<Result<dnsmsg::Message>> ServeMsg(resolver::ContextPtr, dnsmsg::Message msg) override { co_return Answer(msg); }
};

// The flush result is what the tests steer, through `fail`; the lookups report that nothing is
// known.
class FakeEnhancer final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const resolver::IPAddr&) const override { return {"", false}; }
  Error FlushFakeIP() override { return fail ? Error::New("flush <failed>") : Error{}; }
  bool IsFakeBroadcastIP(const resolver::IPAddr&) const override { return false; }
  bool IsFakeIP(const resolver::IPAddr&) const override { return false; }
  bool MappingEnabled() const override { return false; }
  void StoreFakePoolState() override {}
  std::atomic<bool> fail{false};  // set by the test while the server's threads read it
};

// Passes everything on and keeps a copy of the body.
class RecordingWriter final : public ResponseWriter {
 public:
  explicit RecordingWriter(ResponseWriter& inner) : inner_(inner) {}
  http::Fields& Header() override { return inner_.Header(); }
  void WriteHeader(unsigned status) override { inner_.WriteHeader(status); }
  unsigned Status() const override { return inner_.Status(); }
  Error Write(std::string_view bytes) override {
    // Appended, not assigned, because a handler may write its body in several pieces.
    body.append(bytes);
    return inner_.Write(bytes);
  }
  Task<Error> Flush() override { return inner_.Flush(); }
  Result<Hijacked> Hijack() override { return inner_.Hijack(); }
  std::string body;

 private:
  // Borrowed: the wrapped writer must outlive this one, which holds in the kdig test as both last
  // for the awaited handler call.
  ResponseWriter& inner_;
};

// Built from the iterator range, so zero bytes, common in DNS messages, do not cut the string
// short.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// What the DNS service answers to `query`, as DNS over HTTPS must carry it.
std::string Expected(const std::string& query) {
  auto q = dnsmsg::Message::Parse(std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size()));
  EXPECT_TRUE(q);
  dnsmsg::Message a = Answer(*q);
  // Name compression changes the bytes, and the comparison is exact, so it has to be on here as in
  // the served reply.
  a.compress = true;
  return Bytes(a.Pack().value());
}

// The fixed default id makes the packed query the same on every call.
std::string Query(std::string_view name, uint16_t id = 0x1234) {
  return Bytes(dnsmsg::NewQuery(name, dnsmsg::type::kA, id).Pack().value());
}

std::string WriteTemp(std::string_view name, std::string_view content) {
  fs::path p = fs::path(::testing::TempDir()) / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before curl opens it.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

class DnsRoutesTest : public RouteFixture {
 protected:
  void SetUp() override {
    resolver_ = std::make_shared<FakeResolver>();
    enhancer_ = std::make_shared<FakeEnhancer>();
    // Installed before a test starts its server; the two members keep the resolver and enhancer in
    // reach for checks and for switching failures on.
    ferrox::testing::EditDns([this](resolver::DnsState& s) {
      s.resolver = resolver_;
      s.enhancer = enhancer_;
      s.service = std::make_shared<FakeService>();
    });
  }
  void TearDown() override {
    // The server stops before the DNS state is reset, so it does not lose its resolver while still
    // running.
    RouteFixture::TearDown();
    ferrox::testing::ResetDns();
  }
  std::shared_ptr<FakeResolver> resolver_;
  std::shared_ptr<FakeEnhancer> enhancer_;
};

TEST_F(DnsRoutesTest, QueryAndFlushRoutes) {
  ServeController({.doh_server = "/dns-query"});
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/dns/query?name=example.com", 200,
       R"({"AD":false,"Answer":[{"TTL":300,"data":"192.0.2.1","name":"example.com.","type":1}],"CD":false,)"
       R"("Question":[{"Name":"example.com.","Qtype":1,"Qclass":1}],"RA":true,"RD":true,"Status":0,"TC":false})"
       "\n"},
      {"GET", "/dns/query?name=example.com.&type=MX", 200,
       R"({"AD":false,"CD":false,"Question":[{"Name":"example.com.","Qtype":15,"Qclass":1}],"RA":true,"RD":true,)"
       R"("Status":0,"TC":false})"
       "\n"},
      {"GET", "/dns/query?name=example.com&type=aaaa", 400, "{\"message\":\"invalid query type\"}\n"},
      {"GET", "/dns/query?name=fail.example", 500, "{\"message\":\"upstream \\u003cdown\\u003e\"}\n"},
      {"POST", "/cache/fakeip/flush", 204, ""},
      {"POST", "/cache/dns/flush", 204, ""},
      {"GET", "/cache/dns/flush", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CurlReply r = Curl({"-X", c.method, BaseURL() + c.path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Polled, because the 204 may arrive before the cache has been cleared.
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return resolver_->cleared > 0; }));

  enhancer_->fail = true;
  CurlReply failed = Curl({"-X", "POST", BaseURL() + "/cache/fakeip/flush"});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"message\":\"flush \\u003cfailed\\u003e\"}\n");

  // DNS switched off.
  ferrox::testing::EditDns([](resolver::DnsState& s) {
    // The service stays installed, yet DNS over HTTPS must report DNS as disabled, so taking away
    // the resolver and enhancer has to be enough for it.
    s.resolver = nullptr;
    s.enhancer = nullptr;
  });
  CurlReply off = Curl({BaseURL() + "/dns/query?name=example.com"});
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "{\"message\":\"DNS section is disabled\"}\n");
  // With no enhancer there is nothing to flush and the route reports success, although `fail` is
  // still set on the fake.
  EXPECT_EQ(Curl({"-X", "POST", BaseURL() + "/cache/fakeip/flush"}).status, 204);
  CurlReply doh_off = Curl({BaseURL() + "/dns-query?dns=AAAA"});
  EXPECT_EQ(doh_off.status, 500);
  EXPECT_EQ(doh_off.body, "DNS section is disabled");
}

TEST_F(DnsRoutesTest, DnsOverHttpsWithCurl) {
  ServeController({.secret = "s3cret", .doh_server = "/dns-query"});
  const std::string query = Query("example.com");
  // The unpadded URL alphabet has no '+', '/' or '=', so the text can go into the query string
  // without escaping.
  const std::string encoded =
      common::convert::Base64Encode(query, common::convert::Base64Alphabet::kRawURL);
  // The query contains zero bytes, which a command-line argument cannot carry; curl reads it from
  // this file instead.
  const std::string body_file = WriteTemp("route_doh_query.bin", query);

  // Outside authentication, at the path and below it.
  for (const std::string& path : {"/dns-query?dns=" + encoded, "/dns-query/x?dns=" + encoded}) {
    CurlReply get = Curl({BaseURL() + path});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), "application/dns-message");
    EXPECT_EQ(get.body, Expected(query));
  }
  CurlReply post = Curl({"-H", "Content-Type: application/dns-message", "--data-binary", "@" + body_file,
                         BaseURL() + "/dns-query"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, Expected(query));

  // Answers past 2048 bytes are cut there, with TC set.
  const std::string big = Query("big.example");
  CurlReply truncated = Curl({BaseURL() + "/dns-query?dns=" +
                              common::convert::Base64Encode(big, common::convert::Base64Alphabet::kRawURL)});
  EXPECT_EQ(truncated.status, 200);
  // Makes sure that the flag byte read below exists.
  ASSERT_GT(truncated.body.size(), 3u);
  EXPECT_LE(truncated.body.size(), 2048u);
  // Bytes 0 and 1 are the message id and byte 2 starts the flags, where 0x02 is the TC bit.
  EXPECT_TRUE(static_cast<uint8_t>(truncated.body[2]) & 0x02);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    unsigned status;
    std::string body;  // "" when only a non-empty text is expected
  };
  // The content type must match exactly, so even a charset parameter is refused. -G makes curl
  // send a GET with the data moved into the query, and --data-urlencode escapes the padding "==",
  // so the decoder sees it as typed. Decoder messages are not pinned, hence the empty expected
  // bodies.
  const std::vector<Case> refusals = {
      {"content type with parameter",
       {"-H", "Content-Type: application/dns-message; charset=utf-8", "--data-binary", "@" + body_file},
       500,
       "invalid content-type"},
      {"PUT", {"-X", "PUT", "-H", "Content-Type: application/dns-message", "--data-binary", "@" + body_file}, 405,
       "method not allowed"},
      {"padded base64", {"-G", "--data-urlencode", "dns=" + encoded + "=="}, 500, ""},
      {"no query", {"-G"}, 500, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(BaseURL() + "/dns-query");
    CurlReply r = Curl(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    if (c.body.empty()) {
      EXPECT_FALSE(r.body.empty());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(DnsRoutesTest, DnsOverHttpsWithKdig) {
  // The query kdig sends and the answer it got, as they crossed the router. The handler records
  // them after the answer went out, so kdig may end before they are there.
  struct Seen {
    std::mutex mu;
    std::optional<std::pair<std::string, std::string>> exchange;
  };
  // Shared with the handler because the server runs until TearDown, after this function's locals
  // are gone.
  auto seen = std::make_shared<Seen>();
  // Built by hand instead of through ServeController, to add the recording handler and TLS.
  RouterPtr r = NewRouter(EngineTunnel(), false, "", "/dns-query", Cors{});
  r->Use([seen](HandlerFunc next) -> HandlerFunc {
    return [seen, next](RouteRequest& req, ResponseWriter& w) -> Task<void> {
      // Copied before the handler runs, since it gets the request by reference and may change the
      // body.
      std::string query = req.http.body;
      RecordingWriter rec(w);
      co_await next(req, rec);
      if (req.http.method == "POST") {
        // Taken after the co_await, so the mutex is not held while the coroutine is suspended.
        std::lock_guard lock(seen->mu);
        seen->exchange.emplace(query, rec.body);
      }
    };
  });
  // A certificate with a subject: kdig refuses the subject-less one the engine generates.
  ferrox::test::TestCA ca;
  auto tls = std::make_shared<component::tls::Config>();
  tls->certificates.push_back(ca.KeyPairOf(ca.IssueLeaf()));
  Serve(r, tls);

  auto out = ferrox::testing::http::RunCommand({"kdig", "@127.0.0.1", "-p", std::to_string(Port()),
                                                "+https=/dns-query", "+timeout=5", "+retry=0", "example.com", "A"},
                                               std::chrono::seconds(20));
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_NE(out.out.find("status: NOERROR"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("192.0.2.1"), std::string::npos) << out.out;
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  auto exchange = [&] {
    std::lock_guard lock(seen->mu);
    return seen->exchange;
  };
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return exchange().has_value(); })) << "kdig did not POST";
  // Binds by value: the optional returned by exchange() is a temporary that ends with this
  // statement.
  const auto [query, answer] = *exchange();
  ASSERT_FALSE(query.empty());
  // kdig chooses its own id and options, so the expected bytes are worked out from the query it
  // really sent.
  EXPECT_EQ(answer, Expected(query));
}

}  // namespace
}  // namespace ferrox::hub::route::testing
