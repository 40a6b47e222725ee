// DNS over QUIC against a responder written for the test on our QUIC server, and DNS over HTTPS on HTTP/3 through caddy as the HTTP/3 front of a DoH
// responder of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ask.hpp"
#include "common/convert/base64.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/url/url.hpp"
#include "component/http/server.hpp"
#include "dns/client.hpp"
#include "dns/upstream.hpp"
#include "support/caddy.hpp"
#include "support/co_run.hpp"
#include "tls_peers.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::dns {
namespace {

namespace dm = component::dnsmsg;
namespace http = component::http;
namespace quic = transport::quic;
using ferrox::testing::CoRunner;

// The answer every test responder gives: `count` A records, so a large count makes a reply longer
// than one QUIC packet.
std::vector<uint8_t> AnswerFor(const dm::Message& q, size_t count) {
  dm::Message r = q;
  r.header.response = true;
  for (size_t i = 0; i < count; ++i) {
    r.answer.push_back({r.question[0].name, dm::type::kA, 1, 60, dm::AData{{203, 0, 113, static_cast<uint8_t>(i)}}});
  }
  return *r.Pack();
}

// A DoQ responder: each stream carries one length-prefixed query and gets one answer of `count_`
// records. Records the ids it saw; can close the connections it holds with code 0.
class DoqResponder {
 public:
  explicit DoqResponder(size_t count) : count_(count) {
    auto leaf = testing::TrustedCA().IssueLeaf();
    quic::ServerOptions o;
    o.alpn = {"doq"};
    o.cert_chain_pem = testing::TrustedCA().ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    auto pc = common::net::UdpConn::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    server_ = *quic::Server::Listen(*pc, o);
    port_ = server_->LocalAddr().IP()->port;
    ferrox::testing::Spawn(io_.executor(), Accept());
  }
  ~DoqResponder() { server_->Close(); }
  uint16_t Port() const { return port_; }
  std::vector<uint16_t> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  size_t Connections() const { return connections_.load(); }
  // Closes every connection so far with application code 0, as a restarting server would.
  void DropConnections() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close(0);
    conns_.clear();
  }

 private:
  Task<void> Accept() {
    for (;;) {
      auto c = co_await server_->Accept();
      if (!c) co_return;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
      }
      ferrox::testing::Spawn((*c)->GetExecutor(), Streams(*c));
    }
  }
  Task<void> Streams(quic::ConnectionPtr c) {
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      ferrox::testing::Spawn(c->GetExecutor(), Answer(*s));
    }
  }
  Task<void> Answer(common::net::ConnPtr s) {
    std::byte len[2];
    if ((co_await common::net::ReadFull(*s, len)).err) co_return;
    std::vector<uint8_t> wire(std::to_integer<size_t>(len[0]) << 8 | std::to_integer<size_t>(len[1]));
    if ((co_await common::net::ReadFull(*s, std::as_writable_bytes(std::span(wire)))).err) co_return;
    auto q = dm::Message::Parse(wire);
    if (!q) co_return;
    {
      std::lock_guard lock(mu_);
      ids_.push_back(q->header.id);
    }
    auto a = AnswerFor(*q, count_);
    std::vector<std::byte> out{std::byte(a.size() >> 8), std::byte(a.size() & 0xff)};
    out.insert(out.end(), reinterpret_cast<std::byte*>(a.data()), reinterpret_cast<std::byte*>(a.data()) + a.size());
    co_await s->Write(out);
    s->CloseWrite();
  }

  size_t count_;
  testing::IoThread io_;
  quic::ServerPtr server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<uint16_t> ids_;
  std::vector<quic::ConnectionPtr> conns_;
  std::atomic<size_t> connections_{0};
};

DnsClientPtr Upstream(std::string net, const std::string& addr, Params params = {}) {
  return transform({{.Net = std::move(net), .Addr = addr, .Params = std::move(params)}}, nullptr).front();
}

void ExpectAnswers(const Result<Message>& r, uint16_t id, size_t count) {
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->header.id, id);
  ASSERT_EQ(r->answer.size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(std::get<dm::AData>(r->answer[i].data).addr, (std::array<uint8_t, 4>{203, 0, 113, uint8_t(i)}));
  }
}

TEST(DoQ, QueriesCarryIdZeroAndLongRepliesArriveWhole) {
  DoqResponder responder(150);  // about 2.4 kB
  CoRunner run;
  auto c = Upstream("quic", fmt::format("127.0.0.1:{}", responder.Port()));
  EXPECT_EQ(c->Address(), fmt::format("127.0.0.1:{}", responder.Port()));
  for (uint16_t id : {4660, 7}) ExpectAnswers(testing::Ask(run, c, dm::NewQuery("a.test", dm::type::kA, id)), id, 150);
  EXPECT_EQ(responder.Ids(), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(responder.Connections(), 1u);
}

TEST(DoQ, ServerClosingTheConnectionIsRetriedUnseen) {
  DoqResponder responder(1);
  CoRunner run;
  auto c = Upstream("quic", fmt::format("127.0.0.1:{}", responder.Port()));
  ExpectAnswers(testing::Ask(run, c, dm::NewQuery("a.test", dm::type::kA, 1)), 1, 1);
  responder.DropConnections();
  ExpectAnswers(testing::Ask(run, c, dm::NewQuery("b.test", dm::type::kA, 2)), 2, 1);
  EXPECT_EQ(responder.Connections(), 2u);
}

// A DoH responder over plain HTTP/1.1 for caddy to front.
class DohBackend {
 public:
  DohBackend() {
    http::ServerOptions opt;
    opt.http2 = false;
    server_ = http::Server::New([this](http::Request req) { return Handle(std::move(req)); }, opt);
    auto l = common::net::TcpListener::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = (*l)->LocalEndpoint().port();
    ferrox::testing::Spawn(io_.executor(), server_->Serve(*l));
  }
  ~DohBackend() { server_->Close(); }
  uint16_t Port() const { return port_; }
  size_t Requests() const { return requests_.load(); }

 private:
  Task<http::Response> Handle(http::Request req) {
    ++requests_;
    http::Response resp;
    auto q = req.target.find('?');
    auto values = common::url::ParseQuery(q == std::string::npos ? "" : req.target.substr(q + 1));
    auto wire = common::convert::Base64Decode(values.Get("dns"), common::convert::Base64Alphabet::kRawURL);
    auto query = wire ? dm::Message::Parse(std::span(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()))
                      : Result<dm::Message>(Error::New("no query"));
    if (!query || query->header.id != 0 || req.method != "GET") {
      resp.status = 400;
      co_return resp;
    }
    auto a = AnswerFor(*query, 3);
    resp.body.assign(a.begin(), a.end());
    resp.headers.Add("Content-Type", "application/dns-message");
    co_return resp;
  }

  testing::IoThread io_;
  http::ServerPtr server_;
  uint16_t port_ = 0;
  std::atomic<size_t> requests_{0};
};

TEST(DoH3, ThroughCaddyAsHttp3Front) {
  FERROX_REQUIRE_PROGRAM("caddy");
  DohBackend backend;
  auto leaf = testing::TrustedCA().IssueLeaf();
  test::Caddy caddy(testing::TrustedCA().ChainPem(leaf), leaf.key_pem,
                    fmt::format("  reverse_proxy 127.0.0.1:{}", backend.Port()));
  ASSERT_TRUE(caddy.Ready()) << caddy.Output();
  const uint16_t port = caddy.Port();

  CoRunner run;
  // HTTP/3 only, and HTTP/3 preferred (caddy answers QUIC and TLS both; either road gives the
  // same answers); then HTTP/3 only again, on a session ticket of the first: its GET leaves as
  // 0-RTT data, and is answered whether caddy takes that or has it sent again.
  const std::string url = fmt::format("https://127.0.0.1:{}/dns-query", port);
  std::vector<DnsClientPtr> clients = {
      transform({{.Net = "https", .Addr = url, .Params = {{"h3", "true"}}}}, nullptr).front(),
      transform({{.Net = "https", .Addr = url, .PreferH3 = true}}, nullptr).front(),
      transform({{.Net = "https", .Addr = url, .Params = {{"h3", "true"}}}}, nullptr).front(),
  };
  for (auto& c : clients) {
    for (uint16_t id : {4660, 9}) {
      Result<Message> r = Error::New("not asked");
      // caddy's UDP listener may come up a little after its TCP one.
      for (int i = 0; i < 5 && !r; ++i) r = testing::Ask(run, c, dm::NewQuery("a.test", dm::type::kA, id));
      ExpectAnswers(r, id, 3);
    }
  }
  EXPECT_GE(backend.Requests(), 6u);

}

}  // namespace
}  // namespace ferrox::dns
