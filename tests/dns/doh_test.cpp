// DNS over HTTPS: HTTP/2 against unbound, HTTP/1.1 (with and without TLS) against a responder of
// the test's own that shows what the client sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <mutex>

#include "ask.hpp"
#include "common/convert/base64.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/url/url.hpp"
#include "component/http/server.hpp"
#include "dns/client.hpp"
#include "dns/upstream.hpp"
#include "support/co_run.hpp"
#include "tls_peers.hpp"

namespace ferrox::dns {
namespace {

namespace dm = component::dnsmsg;
namespace http = component::http;
using ferrox::testing::CoRunner;

// An HTTP/1.1 server on a loopback port that answers DoH GET requests with one fixed A record and
// records what each request carried. The handler runs on the I/O thread while the test reads the
// record from its own, so `mu_` guards `seen_`.
class Responder {
 public:
  struct Seen {
    std::string method;
    int version = 0;
    // Empty optionals tell a header that was not sent from one sent with an empty value.
    std::optional<std::string> accept, user_agent, authorization;
    std::optional<dm::Message> query;
  };

  Responder(bool tls, unsigned status = 200) : status_(status) {
    http::ServerOptions opt;
    // With HTTP/2 off, the client has to speak HTTP/1.1 even over TLS.
    opt.http2 = false;
    if (tls) {
      opt.tls = std::make_shared<component::tls::Config>();
      opt.tls->certificates = {testing::TrustedCA().KeyPairOf(testing::TrustedCA().IssueLeaf())};
    }
    server_ = http::Server::New([this](http::Request req) { return Handle(std::move(req)); }, opt);
    // Port 0 lets the system pick a free port, which is read back for URL(). The socket exists
    // before the constructor returns, so a test can connect at once.
    auto l = common::net::TcpListener::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = (*l)->LocalEndpoint().port();
    ferrox::testing::Spawn(io_.executor(), server_->Serve(*l));
    scheme_ = tls ? "https" : "http";
  }
  ~Responder() { server_->Close(); }
  // `userinfo` must bring its own trailing "@", as in "user:xxxxx@".
  std::string URL(std::string userinfo = "") const {
    return fmt::format("{}://{}127.0.0.1:{}/dns-query", scheme_, userinfo, port_);
  }
  std::vector<Seen> Requests() {
    // Returns a copy made under the lock, so the caller can inspect it while requests still come
    // in.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Task<http::Response> Handle(http::Request req) {
    Seen s;
    s.method = req.method;
    s.version = req.version;
    auto opt = [&](std::string_view name) -> std::optional<std::string> {
      auto v = req.headers.Get(name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    s.accept = opt("Accept");
    s.user_agent = opt("User-Agent");
    s.authorization = opt("Authorization");
    http::Response resp;
    // The status does not affect the body: a responder set to 404 still sends a valid DNS answer,
    // so only the status can make the client fail.
    resp.status = status_;
    auto q = req.target.find('?');
    // Takes what follows the "?": "/dns-query?dns=AAAA" yields "dns=AAAA", and a target without
    // one yields an empty query.
    auto values = common::url::ParseQuery(q == std::string::npos ? "" : req.target.substr(q + 1));
    auto wire = common::convert::Base64Decode(values.Get("dns"), common::convert::Base64Alphabet::kRawURL);
    if (wire) {
      s.query = dm::Message::Parse(std::span(reinterpret_cast<const uint8_t*>(wire->data()), wire->size())).value();
      // Starting from a copy keeps the id and the question, so the reply matches its query.
      dm::Message r = *s.query;
      r.header.response = true;
      r.answer.push_back({r.question[0].name, dm::type::kA, 1, 60, dm::AData{{203, 0, 113, 5}}});
      auto packed = *r.Pack();
      resp.body.assign(packed.begin(), packed.end());
      resp.headers.Add("Content-Type", "application/dns-message");
    }
    {
      // Recorded before the response is returned, so a test that has its answer also finds the
      // request in Requests().
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    co_return resp;
  }

  // Declared first and so destroyed last: the server runs on this executor.
  testing::IoThread io_;
  unsigned status_;
  http::ServerPtr server_;
  uint16_t port_ = 0;
  std::string scheme_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

DnsClientPtr DoH(const std::string& url, Params params = {}, bool prefer_h3 = false) {
  // transform takes a list of name servers and returns a list of clients; with one entry in, the
  // front is the client wanted.
  return transform({{.Net = "https", .Addr = url, .Params = std::move(params), .PreferH3 = prefer_h3}}, nullptr)
      .front();
}

Result<Message> Ask(CoRunner& run, DnsClientPtr c, uint16_t id = 1) {
  return testing::Ask(run, std::move(c), dm::NewQuery("a.test", dm::type::kA, id));
}

TEST(DoH, Http2AgainstUnbound) {
  FERROX_REQUIRE_PROGRAM("unbound");
  testing::Unbound unbound;
  ASSERT_TRUE(unbound.Ready()) << "unbound did not start";
  CoRunner run;
  // prefer-h3 without a QUIC transport stays on HTTP/2.
  for (bool prefer_h3 : {false, true}) {
    SCOPED_TRACE(prefer_h3);
    auto c = DoH(unbound.DohURL(), {}, prefer_h3);
    for (uint16_t id : {4660, 7}) {
      auto r = Ask(run, c, id);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->header.id, id);
      ASSERT_EQ(r->answer.size(), 1u);
      EXPECT_EQ(std::get<dm::AData>(r->answer[0].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 1}));
    }
  }
}

TEST(DoH, Http11RequestsCarryIdZeroAndNoUserAgent) {
  CoRunner run;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Responder responder(tls);
    auto c = DoH(responder.URL("user:pa%3Ass@"));
    EXPECT_EQ(c->Address(), responder.URL("user:xxxxx@"));
    auto r = Ask(run, c, 4660);
    ASSERT_TRUE(r) << r.error().Message();
    // The query went out with id 0, as checked below, so the client has to put the caller's id
    // back into the reply.
    EXPECT_EQ(r->header.id, 4660);
    auto seen = responder.Requests();
    // Exactly one request: the exchange sends no probe or repeat that reaches the handler.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].version, http::kHttp11);
    EXPECT_EQ(seen[0].accept, "application/dns-message");
    EXPECT_EQ(seen[0].user_agent, std::nullopt);
    // The URL's %3A is decoded before the credentials are encoded, so the password sent is "pa:ss"
    // and not "pa%3Ass".
    EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
    ASSERT_TRUE(seen[0].query);
    EXPECT_EQ(seen[0].query->header.id, 0);
  }
}

TEST(DoH, Failures) {
  CoRunner run;
  {
    Responder responder(false, 404);
    auto r = Ask(run, DoH(responder.URL()), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("expected status 200, got 404 from {} (resErr:<nil>)", responder.URL()));
  }
  {
    // HTTP/3 alone against a server without QUIC: no probe and no HTTP/2 to fall back on, so the
    // request itself fails.
    Responder responder(true);
    const std::string url = responder.URL();
    auto r = Ask(run, DoH(url, {{"h3", "true"}}), 1);
    ASSERT_FALSE(r);
    // Only the prefix is compared, as the rest of the message depends on how the transport failed.
    EXPECT_TRUE(r.error().Message().starts_with(fmt::format("requesting {}: ", url))) << r.error().Message();
    // Nothing reached the handler, which shows that the client did not quietly turn to HTTP/1.1.
    EXPECT_TRUE(responder.Requests().empty());
  }
}

}  // namespace
}  // namespace ferrox::dns
