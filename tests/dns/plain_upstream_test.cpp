// The plain UDP/TCP client, the fixed-reply-code client, the per-server wrappers and the batch
// exchange, against dnsmasq with crafted records and against servers of the test's own.
#include <gtest/gtest.h>

#include "dns/client.hpp"
#include "dns/upstream.hpp"
#include "dns/util.hpp"
#include "ask.hpp"
#include "fake_server.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"

namespace ferrox::dns {
namespace {

namespace dm = component::dnsmsg;
using ferrox::testing::CoRunner;

std::string Repeat(char c, int n) { return std::string(size_t(n), c); }

class Dnsmasq {
 public:
  Dnsmasq(const std::string& ecs_forward) : port_(test::FreePort()) {
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--host-record=a.test,192.0.2.1",
                                     "--host-record=v6.test,2001:db8::1", "--cname=c1.test,c2.test",
                                     "--cname=c2.test,a.test", "--server=/ecs.test/" + ecs_forward};
    // Three 200-byte strings: an answer far over 512 bytes, truncated over UDP without EDNS.
    for (char c : {'x', 'y', 'z'}) argv.push_back("--txt-record=big.test," + Repeat(c, 200));
    peer_ = std::make_unique<test::PeerProcess>(argv);
    ready_ = peer_->WaitForPort(port_);
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::unique_ptr<test::PeerProcess> peer_;
  bool ready_ = false;
};

Message Reply(const Message& q, uint8_t rcode) {
  Message r = q;
  r.header.response = true;
  r.header.rcode = rcode;
  if (rcode == 0 && q.question[0].qtype == dm::type::kA) {
    r.answer.push_back(RR{q.question[0].name, dm::type::kA, 1, 60, dm::AData{{198, 51, 100, 9}}});
  }
  r.additional.clear();
  return r;
}

class PlainUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new testing::FakeUdpServer([](const Message& q) { return Reply(q, 0); });
    dnsmasq_ = new Dnsmasq(echo_->Addr().replace(echo_->Addr().find(':'), 1, "#"));
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    delete echo_;
  }
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("dnsmasq");
    ASSERT_TRUE(dnsmasq_->Ready()) << "dnsmasq did not start";
  }

  static DnsClientPtr One(NameServer ns) { return transform({std::move(ns)}, nullptr).front(); }
  Result<Message> Ask(DnsClientPtr c, Message q, Duration limit = std::chrono::seconds(8)) {
    return testing::Ask(run_, std::move(c), std::move(q), limit);
  }
  Result<BatchAnswer> Batch(DnsClients cs, Message q) {
    return run_.Run([](DnsClients cs, Message q) -> Task<Result<BatchAnswer>> {
      co_return co_await batchExchange(context::Context::Background(), std::move(cs), std::move(q));
    }(std::move(cs), std::move(q)));
  }

  static inline testing::FakeUdpServer* echo_ = nullptr;
  static inline Dnsmasq* dnsmasq_ = nullptr;
  CoRunner run_;
};

TEST_F(PlainUpstream, CnameChainOverUdpAndTcp) {
  for (const char* net : {"", "udp", "tcp", "tcp-anything"}) {
    SCOPED_TRACE(net);
    auto r = Ask(One({.Net = net, .Addr = dnsmasq_->Addr()}), dm::NewQuery("c1.test", dm::type::kA, 4660));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->header.id, 4660);
    ASSERT_EQ(r->answer.size(), 3u);
    EXPECT_EQ(std::get<dm::NameData>(r->answer[0].data).target, "c2.test.");
    EXPECT_EQ(std::get<dm::NameData>(r->answer[1].data).target, "a.test.");
    EXPECT_EQ(msgToLogString(*r), "[192.0.2.1] A");
  }
}

TEST_F(PlainUpstream, TruncatedUdpAnswerIsFetchedAgainOverTcp) {
  ferrox::testing::LogCapture logs(log::LogLevel::kDebug);
  auto r = Ask(One({.Net = "", .Addr = dnsmasq_->Addr()}), dm::NewQuery("big.test", dm::type::kTXT, 9));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->header.truncated);
  EXPECT_EQ(r->answer.size(), 3u);
  EXPECT_TRUE(logs.Contains("[DNS] Truncated reply from 127.0.0.1:" + dnsmasq_->Addr().substr(10) +
                            R"( for ;big.test.\tIN\tTXT over UDP, retrying over TCP)"))  // tabs are escaped in log lines
      << logs.Text();
}

TEST_F(PlainUpstream, ASilentServerEndsWithTheCallersContext) {
  testing::FakeUdpServer silent;
  auto r = Ask(One({.Addr = silent.Addr()}), dm::NewQuery("a.test", dm::type::kA), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsKind(ErrorKind::kDeadlineExceeded)) << r.error().Message();
}

TEST_F(PlainUpstream, BatchRulesOnReplyCodes) {
  testing::FakeUdpServer silent;
  auto refused = One({.Addr = dnsmasq_->Addr()});  // dnsmasq has no server for other names
  auto unknown = dm::NewQuery("nothere.example", dm::type::kA);

  auto r = Batch({refused, One({.Addr = silent.Addr()})}, unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all DNS requests failed, first error: server failure: REFUSED");
  EXPECT_EQ(Batch({}, unknown).error().Message(), "all DNS requests failed");

  // A fixed reply code after network clients answers at once and is not cacheable.
  auto good = One({.Addr = dnsmasq_->Addr()});
  r = Batch({One({.Addr = silent.Addr()}), good, One({.Net = "rcode", .Addr = "name_error"})},
            dm::NewQuery("a.test", dm::type::kA, 77));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->cache);
  EXPECT_EQ(r->msg.header.rcode, dm::rcode::kNameError);
  EXPECT_EQ(r->msg.header.id, 77);
  EXPECT_TRUE(r->msg.answer.empty());

  // Wrapped (here by a subnet), a fixed server_failure is asked like any other client and fails.
  r = Batch({One({.Net = "rcode", .Addr = "server_failure", .Params = {{"ecs", "192.0.2.0/24"}}})},
            dm::NewQuery("a.test", dm::type::kA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");

  ferrox::testing::LogCapture logs(log::LogLevel::kDebug);
  r = Batch({refused, good}, dm::NewQuery("a.test.", dm::type::kA));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cache);
  EXPECT_EQ(msgToLogString(r->msg), "[192.0.2.1] A");
  const std::string from = "udp://" + dnsmasq_->Addr();
  EXPECT_TRUE(logs.Contains("[DNS] resolve a.test A from " + from)) << logs.Text();
  EXPECT_TRUE(logs.Contains("[DNS] a.test --> [192.0.2.1] A from " + from)) << logs.Text();
}

TEST_F(PlainUpstream, DisabledTypesAnswerEmptyWithoutAskingUpstream) {
  struct Case {
    const char* what;
    Params params;
    uint16_t qtype;
    bool blocked;
  };
  const Case cases[] = {
      {"ipv6 off", {{"disable-ipv6", "true"}}, dm::type::kAAAA, true},
      {"switch needs exactly true", {{"disable-ipv6", "True"}}, dm::type::kAAAA, false},
      {"ipv4 off", {{"disable-ipv4", "true"}}, dm::type::kA, true},
      {"HTTPS by number", {{"disable-qtype-65", "true"}}, dm::type::kHTTPS, true},
      {"beyond 16 bits", {{"disable-qtype-70000", "true"}}, dm::type::kTXT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeUdpServer upstream([](const Message& q) { return Reply(q, 0); });
    auto r = Ask(One({.Addr = upstream.Addr(), .Params = c.params}), dm::NewQuery("v6.test", c.qtype, 5));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(upstream.Queries().empty(), c.blocked);
    if (c.blocked) {
      EXPECT_TRUE(r->header.authoritative);
      EXPECT_TRUE(r->answer.empty());
      EXPECT_EQ(r->header.id, 5);
    }
  }
  // Records of a disabled type are dropped from answers to other questions.
  testing::FakeUdpServer mixed([](const Message& q) {
    Message r = Reply(q, 0);
    r.additional.push_back(RR{"x.", dm::type::kAAAA, 1, 60, dm::AAAAData{}});
    return r;
  });
  auto r = Ask(One({.Addr = mixed.Addr(), .Params = {{"disable-ipv6", "true"}}}), dm::NewQuery("a.test", dm::type::kA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer.size(), 1u);
  EXPECT_TRUE(r->additional.empty());
}

TEST_F(PlainUpstream, ClientSubnetReachesTheServerThroughDnsmasq) {
  auto r = Ask(One({.Addr = dnsmasq_->Addr(), .Params = {{"ecs", "198.51.100.77/24"}}}),
               dm::NewQuery("ecs.test", dm::type::kA));
  ASSERT_TRUE(r) << r.error().Message();
  auto queries = echo_->Queries();
  ASSERT_FALSE(queries.empty());
  const dm::OPTData* opt = queries.back().GetOPT();
  ASSERT_NE(opt, nullptr);
  auto subnet = opt->GetClientSubnet();
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->family, 1);
  EXPECT_EQ(subnet->source_prefix, 24);
  EXPECT_EQ(subnet->address, (std::vector<uint8_t>{198, 51, 100, 0}));
}

TEST(ClientSubnet, SetOnQueries) {
  auto v4 = *common::net::Prefix::Parse("192.0.2.9/24");
  auto other = *common::net::Prefix::Parse("2001:db8::/56");
  auto with_opt_then_a = [] {
    Message q = dm::NewQuery("a.", dm::type::kA);
    q.additional.push_back(RR{".", dm::type::kOPT, 1232, 0, dm::OPTData{.udp_size = 1232}});
    q.additional.push_back(RR{"x.", dm::type::kA, 1, 1, dm::AData{}});
    return q;
  };

  Message plain = dm::NewQuery("a.", dm::type::kA);
  EXPECT_TRUE(setEdns0Subnet(plain, v4, false));
  ASSERT_EQ(plain.additional.size(), 1u);
  EXPECT_EQ(plain.additional[0].name, ".");
  auto s = plain.GetOPT()->GetClientSubnet();
  EXPECT_EQ(s->family, 1);
  EXPECT_EQ(s->source_prefix, 24);
  EXPECT_EQ(s->scope_prefix, 0);

  Message q = with_opt_then_a();
  EXPECT_TRUE(setEdns0Subnet(q, v4, false));
  ASSERT_EQ(q.additional.size(), 2u);  // no second OPT record
  EXPECT_TRUE(std::get<dm::OPTData>(q.additional[0].data).GetClientSubnet());

  EXPECT_FALSE(setEdns0Subnet(q, other, false));
  EXPECT_EQ(q.GetOPT()->GetClientSubnet()->family, 1);
  EXPECT_TRUE(setEdns0Subnet(q, other, true));
  EXPECT_EQ(q.GetOPT()->GetClientSubnet()->family, 2);
  EXPECT_EQ(q.GetOPT()->GetClientSubnet()->source_prefix, 56);
}

TEST(Transform, KindsAndAddresses) {
  struct Case {
    NameServer ns;
    std::string address;
  };
  const Case cases[] = {
      {{.Net = "", .Addr = "127.0.0.1:53"}, "udp://127.0.0.1:53"},
      {{.Net = "udp", .Addr = "127.0.0.1:53"}, "udp://127.0.0.1:53"},
      {{.Net = "TLS", .Addr = "127.0.0.1:853"}, "udp://127.0.0.1:853"},
      {{.Net = "tcp", .Addr = "[2001:db8::1]:53"}, "tcp://[2001:db8::1]:53"},
      {{.Net = "tls", .Addr = "[::1]:853"}, "tls://[::1]:853"},
      {{.Net = "rcode", .Addr = "refused"}, "rcode://refused"},
      {{.Net = "https", .Addr = "https://user:secret@dns.example:443/dns-query"},
       "https://user:xxxxx@dns.example:443/dns-query"},
      {{.Net = "", .Addr = "127.0.0.1:53", .Params = {{"ecs", "not-an-address"}}}, "udp://127.0.0.1:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns.Net + " " + c.ns.Addr);
    auto clients = transform({c.ns}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->Address(), c.address);
  }
}

TEST(NameServer, Equal) {
  NameServer a{.Net = "tls", .Addr = "1.1.1.1:853", .ProxyName = "p", .Params = {{"h3", "true"}}};
  NameServer b = a;
  EXPECT_TRUE(a.Equal(b));
  b.Params["x"] = "";
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.PreferH3 = true;
  EXPECT_FALSE(a.Equal(b));
  NameServer empty1, empty2;
  EXPECT_TRUE(empty1.Equal(empty2));
}

}  // namespace
}  // namespace ferrox::dns
