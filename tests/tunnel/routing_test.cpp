// Proxy selection, the record fix-up, the retry decision, the tunnel's state texts and switches,
// and the engine-internal dialers (DNS dialer, proxy dialers, inner hand-off).
#include <gtest/gtest.h>

#include "support/co_run.hpp"
#include "support/dns_edit.hpp"
#include "component/loopback/detector.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/fakes.hpp"
#include "tunnel/dns_dialer.hpp"
#include "constant/inner.hpp"
#include "tunnel/proxydialer.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {
namespace {

using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using testing::FakeProxy;
using testing::FakeRule;
using testing::LogTap;
using testing::Record;
namespace net = common::net;

// Checks how the tunnel picks a proxy for a connection record, and how code inside the engine
// opens connections through the tunnel. The functions that parse modes, fix up a record or decide
// on a retry are called directly. The Selection fixture gives a Tunnel a table of fake proxies,
// resolves made-up records and compares the route, the error and the debug lines. The
// InternalDialers fixture uses proxies that really dial loopback listeners, so bytes, log lines
// and the manager's connection list can be checked. The DNS state and the process lookup outlive a
// test, so tests that change them put them back.
TEST(TunnelTexts, ModesAndStatuses) {
  EXPECT_EQ(ParseTunnelMode("GLOBAL").value(), TunnelMode::kGlobal);
  EXPECT_EQ(ParseTunnelMode("Rule").value(), TunnelMode::kRule);
  EXPECT_EQ(ParseTunnelMode("direct").value(), TunnelMode::kDirect);
  EXPECT_EQ(ParseTunnelMode("script").error().Message(), "invalid mode");
  // Values outside the enums still give a text: a mode prints as "Unknown", while a process
  // setting falls back to "strict".
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(ParseFindProcessMode("ALWAYS").value(), FindProcessMode::kAlways);
  EXPECT_EQ(ParseFindProcessMode("sometimes").error().Message(), "invalid find process mode");
  EXPECT_EQ(String(TunnelStatus::kInner), "inner");
}

TEST(RecordFixUp, IPLiteralsAndMappedAddresses) {
  const struct {
    std::string host, dst;
    std::string want_host, want_dst;
  } cases[] = {
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"", "::ffff:10.0.0.1", "", "10.0.0.1"},
      {"[::1]", "", "[::1]", ""},  // not a literal in this form: left alone
      {"example.com", "1.2.3.4", "example.com", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    constant::Metadata md;
    md.Host = c.host;
    // With no address in the case, DstIP stays invalid, which the check below shows as empty text.
    if (!c.dst.empty()) md.DstIP = *net::IPAddr::TryParse(c.dst);
    FixMetadata(md);
    EXPECT_EQ(md.Host, c.want_host) << c.host << c.dst;
    EXPECT_EQ(md.DstIP.IsValid() ? md.DstIP.String() : "", c.want_dst) << c.host << c.dst;
  }
}

TEST(RecordFixUp, ReverseLookupThroughTheEnhancer) {
  auto enhancer = std::make_shared<testing::FakeEnhancer>();
  enhancer->names = {{"198.18.0.1", "fake.test"}, {"93.184.216.34", "mapped.test"}};
  ferrox::testing::EditDns([&](component::resolver::DnsState& s) { s.enhancer = enhancer; });
  auto mapped = Record("93.184.216.34");
  // PreHandleMetadata returns an Error, false on success, and changes the record in place.
  EXPECT_FALSE(PreHandleMetadata(*mapped));
  EXPECT_EQ(mapped->Host, "mapped.test");
  EXPECT_EQ(mapped->DNSMode, constant::DNSMode::kMapping);
  // A mapped address is real and is kept beside the name found for it.
  EXPECT_EQ(mapped->DstIP.String(), "93.184.216.34");

  auto fake = Record("198.18.0.1");
  EXPECT_FALSE(PreHandleMetadata(*fake));
  EXPECT_EQ(fake->Host, "fake.test");
  EXPECT_EQ(fake->DNSMode, constant::DNSMode::kFakeIP);
  // A fake address merely stands for its name and leads nowhere, so it is dropped and the dial has
  // to go by the name.
  EXPECT_FALSE(fake->DstIP.IsValid());

  auto unknown = Record("198.18.0.9");
  // Without a name a fake address gives nothing to connect to, so this is an error, whereas an
  // unknown address outside the range passes unchanged.
  EXPECT_EQ(PreHandleMetadata(*unknown).Message(), "fake DNS record 198.18.0.9 missing");
  auto plain = Record("10.1.1.1");
  EXPECT_FALSE(PreHandleMetadata(*plain));
  EXPECT_TRUE(plain->Host.empty());
  // The enhancer was put into shared DNS state; left there, it would rename the addresses of later
  // tests.
  ferrox::testing::ResetDns();
}

// These errors would come back the same on another attempt. The sentinel is found through any
// wrapping text, which is why the dialers can add the address to the message.
TEST(DialRetry, StopsOnlyForTheSentinels) {
  EXPECT_TRUE(ShouldStopRetry(Error::WrapText("couldn't find ip: x", component::resolver::ErrIPNotFound())));
  EXPECT_TRUE(ShouldStopRetry(Error::Wrap("dial", component::resolver::ErrIPv6Disabled())));
  EXPECT_TRUE(ShouldStopRetry(component::resolver::ErrIPVersion()));
  EXPECT_TRUE(ShouldStopRetry(Error::WrapText("reject loopback connection to: 127.0.0.1:80",
                                              component::loopback::ErrReject())));
  EXPECT_FALSE(ShouldStopRetry(Error::New("couldn't find ip")));  // the text alone is not the sentinel
  // A timeout may pass, so it is worth another attempt.
  EXPECT_FALSE(ShouldStopRetry(Error::Timeout()));
}

TEST(DialRetry, AContextEndingInTheBackOffReturnsTheLastAttemptsError) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    int attempts = 0, failures = 0;
    // The first attempt cancels the context itself and then fails, so the cancellation is found
    // while Retry waits before the second. The caller must get "attempt 1", which says what went
    // wrong, and not the context's own error; the failure callback has run once.
    auto r = co_await Retry<int>(
        ctx,
        [&](context::ContextPtr) -> Task<Result<int>> {
          ++attempts;
          cancel();
          co_return Error::New(fmt::format("attempt {}", attempts));
        },
        [&](const Error&) { ++failures; });
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(r.error().Message(), "attempt 1");
  }());
}

// A tunnel with five fake proxies. The manager is declared before the tunnel that refers to it,
// and the runner last, so the runner is destroyed first, while the objects its coroutines use
// still exist.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group's current member is the PASS proxy, so a rule that leads to the group counts as no
    // match and the search goes on.
    pass_group_->member = pass_;
    no_udp_->udp = false;
    tunnel_.UpdateProxies({{"DIRECT", direct_},
                           {"GLOBAL", global_},
                           {"proxy", proxy_},
                           {"group", pass_group_},
                           {"no-udp", no_udp_}},
                          {});
  }
  // Resolves one record on the runner and hands back its route, or an empty Route with the message
  // in error_. A later success does not clear error_, so read it right after the call that should
  // fail.
  Route Resolve(constant::MetadataPtr md, std::vector<std::string>* lines = nullptr) {
    return run_.Run([&]() -> Task<Route> {
      // Subscribed before the resolve, since the tap returns only what is published after it
      // exists.
      LogTap tap(co_await asio::this_coro::executor);
      auto r = co_await tunnel_.ResolveMetadata(md);
      if (lines) *lines = tap.Take();
      if (!r) {
        error_ = r.error().Message();
        co_return Route{};
      }
      co_return *r;
    }());
  }
  // A rule without a match function matches every record, so its place in the list and its target
  // decide the outcome.
  static constant::RulePtr Rule(std::string target, std::string payload = "x") {
    return std::make_shared<FakeRule>(constant::RuleType::kDomainSuffix, std::move(payload), std::move(target));
  }

  statistic::Manager manager_;
  Tunnel tunnel_{manager_};
  std::shared_ptr<FakeProxy> direct_ = std::make_shared<FakeProxy>("DIRECT");
  std::shared_ptr<FakeProxy> global_ = std::make_shared<FakeProxy>("GLOBAL", constant::AdapterType::kSelector);
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>("proxy", constant::AdapterType::kSocks5);
  std::shared_ptr<FakeProxy> pass_ = std::make_shared<FakeProxy>("PASS", constant::AdapterType::kPass);
  std::shared_ptr<FakeProxy> pass_group_ = std::make_shared<FakeProxy>("group", constant::AdapterType::kSelector);
  std::shared_ptr<FakeProxy> no_udp_ = std::make_shared<FakeProxy>("no-udp", constant::AdapterType::kHttp);
  std::string error_;
  CoRunner run_;
};

TEST_F(Selection, ModesSpecialProxiesAndRules) {
  // The first rule names a proxy that is not in the table and is passed over, the second ends at
  // PASS, and the third gives the route.
  tunnel_.UpdateRules({Rule("missing"), Rule("group"), Rule("proxy", "")}, {{"sub", {Rule("no-udp")}}}, {});
  std::vector<std::string> lines;
  Route r = Resolve(Record("example.com"), &lines);
  EXPECT_EQ(r.proxy, proxy_);
  // The skip because of PASS is logged; the missing proxy leaves no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"debug [Rule] use default rules", "debug group match Pass rule"}));

  auto udp = Record("example.com");
  udp->NetWork = constant::NetWork::kUDP;
  // SpecialRules replaces the default list with the set "sub" for this record.
  udp->SpecialRules = "sub";
  r = Resolve(udp, &lines);
  EXPECT_EQ(r.proxy, direct_);  // the only rule of the set cannot carry UDP
  EXPECT_EQ(r.rule, nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"debug [Rule] use sub rules", "debug no-udp UDP is not supported"}));

  // The rules are still loaded and would give proxy_ here, so the next results show that these
  // modes do not consult them.
  tunnel_.SetMode(TunnelMode::kDirect);
  EXPECT_EQ(Resolve(Record("example.com")).proxy, direct_);
  tunnel_.SetMode(TunnelMode::kGlobal);
  EXPECT_EQ(Resolve(Record("example.com")).proxy, global_);

  auto special = Record("example.com");
  // The mode is still global, yet the proxy named in the record wins.
  special->SpecialProxy = "no-udp";
  EXPECT_EQ(Resolve(special).proxy, no_udp_);
  special->SpecialProxy = "gone";
  // A named proxy that does not exist is an error; the tunnel does not fall back to rules or
  // DIRECT.
  Resolve(special);
  EXPECT_EQ(error_, "proxy gone not found");
}

TEST_F(Selection, OwnerLookupAtMostOnceAndNeverForInner) {
  int lookups = 0;
  // The lookup is shared by the whole process and refers to the local counter, so it must be
  // removed before this test returns.
  SetProcessLookup(
      [&](std::string network, net::IPAddr, uint16_t port, net::AddrPort) -> Task<Result<ProcessOwner>> {
        ++lookups;
        EXPECT_EQ(network, "tcp");
        // The port is the record's source port, which identifies the local socket whose owner is
        // wanted.
        EXPECT_EQ(port, 50000);
        co_return ProcessOwner{0, "/usr/bin/curl"};
      },
      nullptr);
  // A rule that asks for the owner while it matches and then compares the name. It tests the
  // helper first, since the helper may be empty.
  auto process_rule = [](std::string target) {
    return std::make_shared<FakeRule>(constant::RuleType::kProcessName, "wget", std::move(target),
                                      [](constant::Metadata& md, const constant::RuleMatchHelper& h) -> Task<bool> {
                                        if (h.FindProcess) co_await h.FindProcess();
                                        co_return md.Process == "wget";
                                      });
  };
  tunnel_.UpdateRules({process_rule("proxy"), process_rule("proxy")}, {}, {});
  auto md = Record("example.com");
  EXPECT_EQ(Resolve(md).proxy, direct_);
  // Both rules asked and neither matched curl, but the owner was looked up once: the second rule
  // uses what the first put in the record.
  EXPECT_EQ(lookups, 1);
  // The process name is the last part of the path that the lookup returned.
  EXPECT_EQ(md->Process, "curl");
  EXPECT_EQ(md->ProcessPath, "/usr/bin/curl");

  tunnel_.SetFindProcessMode(FindProcessMode::kAlways);
  tunnel_.UpdateRules({}, {}, {});
  Resolve(Record("example.com"));
  EXPECT_EQ(lookups, 2);  // looked up although no rule asks
  // The engine's own connections have no outside process to find, so even kAlways does not look
  // one up.
  auto inner = Record("example.com");
  inner->Type = constant::Type::kInner;
  Resolve(inner);
  EXPECT_EQ(lookups, 2);
  tunnel_.SetFindProcessMode(FindProcessMode::kOff);
  tunnel_.UpdateRules({process_rule("proxy")}, {}, {});
  Resolve(Record("example.com"));
  // With the setting off, even a rule that asks causes no lookup, so the count stays at 2.
  EXPECT_EQ(lookups, 2);
  SetProcessLookup(nullptr, nullptr);
}

TEST_F(Selection, SniffingFollowsTheDispatcher) {
  // Only Enable() matters in this test; the sniffing methods are there because the interface
  // requires them.
  struct Dispatcher : SnifferDispatcher {
    bool enable = true;
    bool Enable() const override { return enable; }
    Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn>, constant::Metadata&) override { co_return false; }
    constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&, constant::PacketSenderPtr s) override {
      return s;
    }
  };
  // Without a dispatcher there is nothing to sniff with, so the request has no effect.
  tunnel_.SetSniffing(true);
  EXPECT_FALSE(tunnel_.IsSniffing());  // no dispatcher
  auto d = std::make_shared<Dispatcher>();
  d->enable = false;
  tunnel_.UpdateSniffer(d);
  tunnel_.SetSniffing(true);
  EXPECT_FALSE(tunnel_.IsSniffing());  // dispatcher switched off
  d = std::make_shared<Dispatcher>();
  tunnel_.UpdateSniffer(d);
  // Handing over an enabled dispatcher is enough; no further SetSniffing call is needed.
  EXPECT_TRUE(tunnel_.IsSniffing());
  tunnel_.SetSniffing(false);
  EXPECT_FALSE(tunnel_.IsSniffing());
  tunnel_.SetSniffing(true);
  // Removing the dispatcher turns sniffing off although it was switched on just before.
  tunnel_.UpdateSniffer(nullptr);
  EXPECT_FALSE(tunnel_.IsSniffing());
}

// ---- engine-internal dialers

class InternalDialers : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"tcp-only", tcp_only_}}, {});
    // The table shares this object, so the change made after UpdateProxies still reaches the
    // tunnel.
    tcp_only_->udp = false;
  }
  statistic::Manager manager_;
  TunnelPtr tunnel_ = std::make_shared<Tunnel>(manager_);
  std::shared_ptr<FakeProxy> direct_ = testing::MakeDirect();
  std::shared_ptr<FakeProxy> tcp_only_ = testing::MakeDirect("tcp-only");
  CoRunner run_{2};
};

TEST_F(InternalDialers, DNSDialerThroughRulesIsListedButNotTotalled) {
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    auto l = *testing::ListenLoopback(ex);
    // The accept is awaited after the dial. The socket is already listening, so the kernel
    // completes the connection; waiting for the accept first would block, as nothing would have
    // dialed yet.
    auto accepted = l->Accept();
    LogTap tap(ex);
    // "RULES" sends the connection through rule matching, while another name, such as "tcp-only"
    // below, picks that proxy directly.
    DNSDialer dialer(tunnel_, nullptr, nullptr, "RULES");
    const std::string address = l->LocalAddr().String();
    auto conn = co_await dialer.DialContext(context::Context::Background(), "tcp", address);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto server = co_await std::move(accepted);
    co_await (*conn)->Write(std::string_view("query"));
    std::array<std::byte, 16> buf;
    IoResult r = co_await (*server)->Read(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "query");
    auto snapshot = manager_.GetSnapshot();
    EXPECT_EQ(snapshot.Connections.size(), 1u);
    if (!snapshot.Connections.empty()) {
      EXPECT_EQ(snapshot.Connections[0]->Metadata->Type, constant::Type::kInner);
      // "query" is five bytes, counted on the connection's own record.
      EXPECT_EQ(snapshot.Connections[0]->UploadTotal.load(), 5);
    }
    // The manager's totals stay at zero, so the engine's DNS traffic does not show up as the
    // user's.
    EXPECT_EQ(manager_.Total(), (std::pair<int64_t, int64_t>(0, 0)));
    // No rules are loaded, so the connection goes to DIRECT, and the line says that no rule
    // matched.
    auto lines = tap.TakeLoud();
    EXPECT_EQ(lines, std::vector<std::string>{"info [TCP] ferrox --> " + address + " doesn't match any rule using DIRECT"});
    (*conn)->Close();
    l->Close();

    // A proxy without UDP is refused with the same text by both ways of opening UDP, so a caller
    // sees one error whichever it uses.
    DNSDialer no_udp(tunnel_, nullptr, nullptr, "tcp-only");
    auto udp = co_await no_udp.DialContext(context::Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_EQ(udp.error().Message(), "proxy adapter [tcp-only] UDP is not supported");
    auto pc = co_await no_udp.ListenPacket(context::Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_EQ(pc.error().Message(), "proxy adapter [tcp-only] UDP is not supported");
  }());
}

TEST_F(InternalDialers, ByNameFollowsTheProxyTable) {
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    // Made while no proxy has this name. The table is consulted at each dial, so the same dialer
    // fails now and works once "later" has been added.
    auto dialer = proxydialer::NewByName(tunnel_, "later");
    auto r = co_await dialer->DialContext(context::Context::Background(), "tcp", "127.0.0.1:9");
    EXPECT_EQ(r.error().Message(), "proxyName[later] not found");

    auto later = testing::MakeDirect("later");
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"later", later}}, {});
    auto l = *testing::ListenLoopback(ex);
    auto accepted = l->Accept();
    r = co_await dialer->DialContext(context::Context::Background(), "tcp", l->LocalAddr().String());
    EXPECT_TRUE(r.has_value());
    (void)co_await std::move(accepted);
    EXPECT_EQ(later->dials.load(), 1);
    // The connection comes back wrapped in a tracker, which is why the manager lists it.
    EXPECT_NE(std::dynamic_pointer_cast<statistic::TCPTracker>(*r), nullptr);
    EXPECT_EQ(manager_.GetSnapshot().Connections.size(), 1u);
    (*r)->Close();
    l->Close();
  }());
}

// The hand-off's task ends, and lets its tracker go, once both ends are closed: nothing else (the
// manager's list included) keeps the tracker, so nothing of the task outlives the fixture.
TEST_F(InternalDialers, InnerHandOff) {
  // With no tunnel the error comes at once from HandleTcp; the failures below show up later, on
  // the connection it returned.
  EXPECT_EQ(constant::inner::HandleTcp(nullptr, "example.com:80", "").error().Message(), "tunnel uninitialized");
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    std::array<std::byte, 16> buf;
    // Suspended: the tunnel closes its end at once.
    auto conn = constant::inner::HandleTcp(tunnel_, "127.0.0.1:9", "");
    EXPECT_TRUE(conn.has_value());
    IoResult r = co_await (*conn)->Read(buf);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);

    // From here on the tunnel accepts connections that come from inside the engine.
    tunnel_->OnInnerLoading();
    LogTap tap(ex);
    // The third argument names a proxy. An unknown name goes to the log, and the caller sees only
    // that its connection ended.
    conn = constant::inner::HandleTcp(tunnel_, "127.0.0.1:9", "nope");
    r = co_await (*conn)->Read(buf);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(tap.TakeLoud(), std::vector<std::string>{"warning [Metadata] parse failed: proxy nope not found"});

    auto l = *testing::ListenLoopback(ex);
    auto accepted = l->Accept();
    // No proxy name and no rules, so the connection goes out through DIRECT to the real listener.
    conn = constant::inner::HandleTcp(tunnel_, l->LocalAddr().String(), "");
    co_await (*conn)->Write(std::string_view("hi"));
    auto server = co_await std::move(accepted);
    r = co_await (*server)->Read(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "hi");
    auto snapshot = manager_.GetSnapshot();
    EXPECT_EQ(snapshot.Connections.size(), 1u);
    // The hand-off task holds the connection's tracker until its end: once the tracker is gone, the
    // task no longer touches the tunnel or the manager of this test.
    std::weak_ptr<const statistic::TrackerInfo> record;
    if (!snapshot.Connections.empty()) {
      // A weak pointer, so that watching the tracker does not keep it alive.
      record = snapshot.Connections[0];
      EXPECT_EQ(snapshot.Connections[0]->Metadata->Process, "ferrox");
      EXPECT_EQ(snapshot.Connections[0]->Metadata->SourceDetail(), "ferrox");
    }
    // The snapshot shares ownership of the tracker, so it has to be emptied or the record could
    // not expire below.
    snapshot = {};
    (*conn)->Close();
    (*server)->Close();
    l->Close();
    // The relay ends on its own coroutine some time after both ends are closed, so the two
    // conditions are polled. Leaving the manager's list comes first; the expired record then shows
    // that the task has let go too.
    EXPECT_TRUE(co_await testing::Eventually([&] { return manager_.GetSnapshot().Connections.empty(); }));
    EXPECT_TRUE(co_await testing::Eventually([&] { return record.expired(); }))
        << "the relay task still runs; holders: " << record.use_count();
  }());
}

}  // namespace
}  // namespace ferrox::tunnel
