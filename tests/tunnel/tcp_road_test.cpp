// The TCP road over real loopback sockets: admission by status, the record checks, dialing with
// retries and back-off, the early client bytes that travel with an outbound's handshake, the
// tracker it leaves in the list, and the connection log lines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/runtime/event.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/fakes.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {
namespace {

using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using testing::DialedConn;
using testing::FakeProxy;
using testing::FakeRule;
using testing::LogTap;
using testing::Record;
namespace net = common::net;


// An echo server on loopback: each accepted connection gets back what it sends.
class EchoServer {
 public:
  // Port() reads the number back from the listener, so port 0 leaves the choice to the system. A
  // fixed port lets a test start the server later, at an address that has been refusing dials
  // until then.
  explicit EchoServer(const Executor& ex, uint16_t port = 0) {
    auto l = testing::ListenLoopback(ex, port);
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    ferrox::testing::Spawn(ex, Loop(listener_, received_));
  }
  // Loop returns once Accept yields no connection, so closing the listener is what stops it.
  // Connections already accepted run in their own coroutines and end with their own reads.
  ~EchoServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  // Everything any connection sent, in arrival order.
  std::string Received() const { return *received_; }

 private:
  // Static, with shared pointers taken by value: the coroutine frame then owns the listener and
  // the text, and does not touch an EchoServer that may be gone before the loop ends.
  static Task<void> Loop(std::shared_ptr<net::TcpListener> l, std::shared_ptr<std::string> received) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ferrox::testing::Spawn(
          co_await asio::this_coro::executor,
          [](net::ConnPtr c, std::shared_ptr<std::string> received) -> Task<void> {
            // The lambda captures nothing and takes its state as parameters. Parameters are copied
            // into the coroutine frame, while captures would sit in a temporary closure that dies
            // right after the Spawn statement.
            std::array<std::byte, 4096> buf;
            for (;;) {
              IoResult r = co_await c->Read(buf);
              *received += Text(std::span(buf).first(r.n));
              // The bytes are echoed before r.err is looked at, so data that arrives together with
              // an end of stream still goes back. A read of nothing writes nothing.
              if (r.n > 0) co_await c->Write(std::span<const std::byte>(buf.data(), r.n));
              if (r.err) break;
            }
            c->Close();
          }(*c, received));
    }
  }
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
};

class TcpRoad : public ::testing::Test {
 protected:
  // DIRECT and GLOBAL are the same fake, so direct_->dials counts dials made through either name.
  void SetUp() override {
    tunnel_->OnRunning();
    direct_ = testing::MakeDirect();
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"GLOBAL", direct_}}, {});
  }

  // Hands the server end of a fresh loopback connection to the tunnel (HandOffTCPConn with
  // `hand_off`); returns the client end. `done` is set when the road returns.
  Task<std::shared_ptr<net::TcpConn>> Hand(constant::MetadataPtr md, std::shared_ptr<common::runtime::Event> done,
                                           bool hand_off = false) {
    const Executor ex = co_await asio::this_coro::executor;
    auto l = testing::ListenLoopback(ex);
    auto accepted = (*l)->Accept();
    // The dial can finish before the accept is awaited, because the system completes a loopback
    // connect from the listen backlog. The listener serves this one connection and is closed once
    // both ends exist.
    auto client = co_await net::TcpConn::Dial(ex, (*l)->LocalEndpoint());
    auto server = co_await std::move(accepted);
    (*l)->Close();
    // The road is spawned, not awaited, because it may last as long as the connection and the
    // caller needs the client end to drive it. The tunnel pointer is passed by value, so the road
    // holds its own share.
    ferrox::testing::Spawn(
        ex,
        [](TunnelPtr t, net::ConnPtr c, constant::MetadataPtr md, std::shared_ptr<common::runtime::Event> done,
           bool hand_off) -> Task<void> {
          if (hand_off) {
            co_await t->HandOffTCPConn(std::move(c), std::move(md));
          } else {
            co_await t->HandleTCPConn(std::move(c), std::move(md));
          }
          // With hand_off this says that the road has returned, not that the session is over.
          // Without it, tests close the client first and then wait here for the road to finish.
          done->Set();
        }(tunnel_, *server, std::move(md), std::move(done), hand_off));
    co_return *client;
  }

  // Writes `text` and reads until as many bytes came back or the stream ended.
  static Task<std::string> RoundTrip(net::Conn& c, std::string_view text) {
    if (!text.empty()) co_await c.Write(text);
    std::string got;
    std::array<std::byte, 4096> buf;
    // For "ping" the loop stops at four bytes. With empty text the size test alone would stop at
    // once (0 < 0), so the second condition keeps reading until the stream ends. That makes an
    // empty text a wait for the peer to close; it does not return while the connection stays open
    // and silent.
    while (got.size() < text.size() || text.empty()) {
      IoResult r = co_await c.Read(buf);
      got += Text(std::span(buf).first(r.n));
      if (r.err) break;
    }
    co_return got;
  }

  // Declared before tunnel_, which is built on it: members are destroyed in reverse order, so the
  // manager is still there when the fixture lets the tunnel go.
  statistic::Manager manager_;
  TunnelPtr tunnel_ = std::make_shared<Tunnel>(manager_);
  std::shared_ptr<FakeProxy> direct_;
  // Declared last and therefore destroyed first, while the tunnel and the manager it runs
  // coroutines for still exist.
  CoRunner run_;
};

// One tunnel goes through the statuses in table order. Suspended, it refuses even inner
// connections; while loading it serves inner ones and refuses a SOCKS5 client; running, it serves
// that client too.
TEST_F(TcpRoad, AdmissionByStatus) {
  const struct {
    TunnelStatus status;
    constant::Type type;
    bool served;
  } cases[] = {
      {TunnelStatus::kSuspend, constant::Type::kSocks5, false}, {TunnelStatus::kSuspend, constant::Type::kInner, false},
      {TunnelStatus::kInner, constant::Type::kSocks5, false},   {TunnelStatus::kInner, constant::Type::kInner, true},
      {TunnelStatus::kRunning, constant::Type::kSocks5, true},
  };
  for (const auto& c : cases) {
    switch (c.status) {
      case TunnelStatus::kSuspend:
        tunnel_->OnSuspend();
        break;
      case TunnelStatus::kInner:
        tunnel_->OnInnerLoading();
        break;
      case TunnelStatus::kRunning:
        tunnel_->OnRunning();
        break;
    }
    run_.Run([&]() -> Task<void> {
      const Executor ex = co_await asio::this_coro::executor;
      EchoServer echo(ex);
      // The tap is in place before the connection is handed over, so a line logged at admission
      // would be caught.
      LogTap tap(ex);
      auto done = std::make_shared<common::runtime::Event>();
      auto client = co_await Hand(Record("127.0.0.1", echo.Port(), c.type), done);
      std::string got = co_await RoundTrip(*client, "ping");
      EXPECT_EQ(got, c.served ? "ping" : "") << String(c.status) << " " << constant::String(c.type);
      client->Close();
      // The log is checked after the road has returned; reading it earlier could miss a line that
      // was still to come.
      co_await done->Wait();
      if (!c.served) {
        EXPECT_EQ(tap.Take(), std::vector<std::string>{}) << "a refused connection logs nothing";
      }
    }());
  }
}

// Between two sockets a hand-off returns once the relay runs, and the relay finishes the session
// itself: the connection stays listed until the client closes it or the list closes it (as a
// shutdown does), and then leaves the list with both ends closed.
TEST_F(TcpRoad, HandOffLeavesTheRelayToFinishTheSession) {
  tunnel_->UpdateProxies({{"DIRECT", testing::MakeDirect("DIRECT", false, true)}}, {});
  for (const bool from_list : {false, true}) {
    run_.Run([&]() -> Task<void> {
      const Executor ex = co_await asio::this_coro::executor;
      EchoServer echo(ex);
      auto done = std::make_shared<common::runtime::Event>();
      auto client = co_await Hand(Record("127.0.0.1", echo.Port()), done, true);
      // The client has sent nothing and is still open here, so the road's return cannot depend on
      // the session ending.
      EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return done->IsSet(); })) << "the task still waits";
      EXPECT_EQ(co_await RoundTrip(*client, "ping"), "ping");
      auto listed = manager_.GetSnapshot().Connections;
      EXPECT_EQ(listed.size(), 1u);
      // Leaves early so that the checks below do not index an empty list.
      if (listed.size() != 1) co_return;
      // "ping" is four bytes each way, and the full round trip has already come back, so both
      // counts have settled.
      EXPECT_EQ(listed[0]->DownloadTotal.load(), 4);
      EXPECT_EQ(listed[0]->UploadTotal.load(), 4);
      if (from_list) {
        manager_.Range([](const statistic::TrackerPtr& t) {
          t->Close();
          return true;
        });
        EXPECT_EQ(co_await RoundTrip(*client, ""), "") << "the client's end is closed too";
      } else {
        client->Close();
      }
      // Polled, because done was set long ago and no event marks the moment when the relay drops
      // its entry.
      EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return manager_.GetSnapshot().Connections.empty(); }));
    }());
  }
}

TEST_F(TcpRoad, RecordsThatEndTheRoadEarly) {
  ferrox::testing::EditDns(
      [](component::resolver::DnsState& s) { s.enhancer = std::make_shared<testing::FakeEnhancer>(); });

  auto no_destination = Record("", 80);
  no_destination->Host.clear();
  auto special = Record("example.com", 80);
  special->SpecialProxy = "nope";
  const struct {
    constant::MetadataPtr md;
    std::vector<std::string> lines;
  } cases[] = {
      {no_destination, {"warning [Metadata] not valid: " + MetadataDebugText(*no_destination)}},
      {special, {"warning [Metadata] parse failed: proxy nope not found"}},
      {Record("198.18.0.7", 80),
       {"debug [Metadata PreHandle] error: fake DNS record 198.18.0.7 missing",
        "debug [Metadata PreHandle] failed to sniff a domain for connection 192.168.1.5:50000 --> 198.18.0.7:80, give up"}},
  };
  for (const auto& c : cases) {
    run_.Run([&]() -> Task<void> {
      const Executor ex = co_await asio::this_coro::executor;
      LogTap tap(ex);
      auto done = std::make_shared<common::runtime::Event>();
      auto client = co_await Hand(c.md, done);
      EXPECT_EQ(co_await RoundTrip(*client, ""), "");  // closed without a byte
      co_await done->Wait();
      std::vector<std::string> lines = tap.Take();
      // Rule tracing is not the subject here. What remains must match the table exactly, in
      // content and order.
      std::erase_if(lines, [](const std::string& l) { return l.starts_with("debug [Rule]"); });
      EXPECT_EQ(lines, c.lines);
    }());
  }
  ferrox::testing::ResetDns();
  // Checked once for all three cases: each record was turned away before a proxy was dialed.
  EXPECT_EQ(direct_->dials.load(), 0);
}

TEST_F(TcpRoad, RetriesUntilTheTargetAcceptsWithBackOff) {
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    // Dials are refused until the server below starts.
    const uint16_t port = testing::RefusedPort(ex);
    std::unique_ptr<EchoServer> echo;
    auto flaky = testing::MakeDirect("flaky");
    // The original function is copied out and captured by value, since flaky->dial is about to be
    // replaced; calling the member from inside the wrapper would call the wrapper again.
    auto dial = flaky->dial;
    flaky->dial = [&, dial](context::ContextPtr ctx, constant::MetadataPtr md) {
      // The counter already includes the current dial. Dials 1 to 3 find the port closed, and the
      // server starts just before the fourth connects, which gives three warnings and one info
      // line below.
      if (flaky->dials == 4) echo = std::make_unique<EchoServer>(ex, port);
      return dial(std::move(ctx), std::move(md));
    };
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"flaky", flaky}}, {});
    tunnel_->UpdateRules({std::make_shared<FakeRule>(constant::RuleType::kMatch, "", "flaky")}, {}, {});

    LogTap tap(ex);
    auto done = std::make_shared<common::runtime::Event>();
    auto client = co_await Hand(Record("127.0.0.1", port), done);
    // The client's bytes must survive the failed attempts and reach the target that finally
    // answers.
    EXPECT_EQ(co_await RoundTrip(*client, "hello"), "hello");
    auto lines = tap.TakeLoud();
    EXPECT_EQ(flaky->dials.load(), 4);
    EXPECT_EQ(lines.size(), 4u);
    const std::string refused = fmt::format("warning [TCP] dial flaky (match Match/) 192.168.1.5:50000 --> 127.0.0.1:{} error: ", port);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(refused)) << lines[i];
    }
    EXPECT_EQ(lines.back(), fmt::format("info [TCP] 192.168.1.5:50000 --> 127.0.0.1:{} match Match using flaky", port));
    // Listed while relaying, with the rule that chose it.
    auto snapshot = manager_.GetSnapshot();
    EXPECT_EQ(snapshot.Connections.size(), 1u);
    if (!snapshot.Connections.empty()) { EXPECT_EQ(snapshot.Connections[0]->Rule, "Match"); }
    client->Close();
    co_await done->Wait();
    // No polling is needed as in the hand-off test: this road returns after the session, and by
    // then the entry must be gone.
    EXPECT_EQ(manager_.GetSnapshot().Connections.size(), 0u);
  }());
}

TEST_F(TcpRoad, GivesUpAfterTenAttemptsOrAtOnceWithoutAnAddress) {
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    const uint16_t port = testing::RefusedPort(ex);
    auto refusing = testing::MakeDirect("refusing");
    auto unresolved = std::make_shared<FakeProxy>("unresolved");
    // The message names the host while the wrapped cause stays ErrIPNotFound. That cause ends the
    // retries after one attempt, whereas a refused connect is tried ten times.
    unresolved->dial = [](context::ContextPtr, constant::MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
      co_return Error::WrapText(fmt::format("couldn't find ip: {}", md->Host), component::resolver::ErrIPNotFound());
    };
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"refusing", refusing}, {"unresolved", unresolved}}, {});

    const struct {
      std::string proxy;
      int attempts;
    } cases[] = {{"refusing", 10}, {"unresolved", 1}};
    for (const auto& c : cases) {
      LogTap tap(ex);
      auto md = Record(c.proxy == "refusing" ? "127.0.0.1" : "nowhere.test", port);
      // The proxy is named on the record, so no rule takes part and the expected prefix has no
      // "(match ...)" part.
      md->SpecialProxy = c.proxy;
      auto done = std::make_shared<common::runtime::Event>();
      auto client = co_await Hand(md, done);
      // Returns when the road closes the client, which for "refusing" is after the tenth failure.
      EXPECT_EQ(co_await RoundTrip(*client, ""), "");
      co_await done->Wait();
      auto lines = tap.TakeLoud();
      EXPECT_EQ(static_cast<int>(lines.size()), c.attempts) << c.proxy;
      const std::string prefix = fmt::format("warning [TCP] dial {} 192.168.1.5:50000 --> {}:{} error: ", c.proxy,
                                             md->String(), port);
      for (const auto& l : lines) {
        EXPECT_TRUE(l.starts_with(prefix)) << l;
      }
      if (c.proxy == "unresolved") { EXPECT_EQ(lines[0], prefix + "couldn't find ip: nowhere.test"); }
    }
    EXPECT_EQ(refusing->dials.load(), 10);
    EXPECT_EQ(unresolved->dials.load(), 1);
  }());
}

TEST_F(TcpRoad, EarlyBytesTravelWithTheHandshake) {
  run_.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    EchoServer echo(ex);
    std::vector<std::shared_ptr<DialedConn>> dialed;
    auto handshaking = testing::MakeDirect("handshaking", true);
    auto dial = handshaking->dial;
    handshaking->dial = [&, dial](context::ContextPtr ctx, constant::MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
      auto c = co_await dial(std::move(ctx), std::move(md));
      // Keeps each dialed connection so that its write sizes can be read later. The cast relies on
      // MakeDirect's dial returning a DialedConn; failed dials are not recorded.
      if (c) dialed.push_back(std::static_pointer_cast<DialedConn>(*c));
      co_return c;
    };
    tunnel_->UpdateProxies({{"DIRECT", direct_}, {"handshaking", handshaking}}, {});
    tunnel_->SetMode(TunnelMode::kRule);
    tunnel_->UpdateRules({std::make_shared<FakeRule>(constant::RuleType::kMatch, "", "handshaking")}, {}, {});

    // A client that speaks at once: its request goes out with the handshake and counts as uploaded.
    {
      const Executor ex2 = ex;
      auto l = testing::ListenLoopback(ex2);
      // The pair is opened here and not through Hand, because Hand starts the road before the
      // client can write. Here the request is already sent when the road begins.
      auto accepted = (*l)->Accept();
      auto client = *co_await net::TcpConn::Dial(ex2, (*l)->LocalEndpoint());
      auto server = *co_await std::move(accepted);
      co_await client->Write(std::string_view("GET / HTTP/1.1\r\n\r\n"));
      auto done = std::make_shared<common::runtime::Event>();
      // The lambda refers to locals of this block, so the block must not end before done is set.
      ferrox::testing::Spawn(
          ex2,
          [&]() -> Task<void> {
            co_await tunnel_->HandleTCPConn(server, Record("127.0.0.1", echo.Port()));
            done->Set();
          });
      std::string got;
      std::array<std::byte, 64> buf;
      // The request is 14 characters plus two line ends of 2 bytes each, 18 in all.
      while (got.size() < 18) {
        IoResult r = co_await client->Read(buf);
        got += Text(std::span(buf).first(r.n));
        if (r.err) break;
      }
      EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
      EXPECT_EQ(dialed.size(), 1u);
      // A first write of 18 means the request went with the handshake; a handshake sent alone
      // would show as 0.
      if (!dialed.empty()) { EXPECT_EQ(dialed[0]->Writes().front(), 18u); }
      auto snapshot = manager_.GetSnapshot();
      if (!snapshot.Connections.empty()) { EXPECT_EQ(snapshot.Connections[0]->UploadTotal.load(), 18); }
      client->Close();
      co_await done->Wait();
    }
    // A client that says nothing: after the first-byte wait the handshake goes alone.
    {
      auto done = std::make_shared<common::runtime::Event>();
      auto client = co_await Hand(Record("127.0.0.1", echo.Port()), done);
      // The client stays silent until the handshake has been written. Sent sooner, "later" could
      // fall within the first-byte wait and travel with it, giving {5} in place of {0, 5}.
      EXPECT_TRUE(co_await testing::Eventually([&] { return dialed.size() == 2 && !dialed[1]->Writes().empty(); }));
      std::string got = co_await RoundTrip(*client, "later");
      EXPECT_EQ(got, "later");
      EXPECT_EQ(dialed.size(), 2u);
      if (dialed.size() == 2) { EXPECT_EQ(dialed[1]->Writes(), (std::vector<size_t>{0, 5})); }
      client->Close();
      co_await done->Wait();
    }
    // The target sees the two payloads and nothing else, so the empty handshake write adds no
    // bytes to the stream.
    EXPECT_EQ(echo.Received(), "GET / HTTP/1.1\r\n\r\nlater");
  }());
  // Both connections have left the list by now, so the total must keep the bytes of finished
  // sessions: 23.
  EXPECT_EQ(manager_.Total().first, 18 + 5);
}

// The log lines of a dialed and of a failed connection, for each way a proxy can be chosen.
TEST(ConnectionLogLines, ByteForByte) {
  struct Chained : constant::Connection {
    std::string RemoteDestination() const override { return ""; }
  };
  statistic::Manager manager;
  Tunnel tunnel(manager);
  auto group = std::make_shared<FakeProxy>("Auto");
  auto node = std::make_shared<FakeProxy>("node-1");
  Chained conn;
  // The chain is built from the inside out: the node that carries the traffic first, then the
  // group that picked it. The log turns this round into "Auto[node-1]".
  conn.AppendToChains(*node);
  conn.AppendToChains(*group);
  FakeRule with_payload(constant::RuleType::kDomainSuffix, "example.com", "Auto");
  FakeRule catch_all(constant::RuleType::kMatch, "", "Auto");

  auto md = Record("www.example.com", 443);
  auto special = Record("www.example.com", 443);
  special->SpecialProxy = "Auto";
  // An inner record shows "ferrox" as its source in place of an address, and the network set below
  // switches the tag to [UDP].
  auto inner = Record("10.0.0.1", 53, constant::Type::kInner);
  inner->NetWork = constant::NetWork::kUDP;

  // The pointers are borrowed from the records and rules above, which outlive the loop. The mode
  // shapes the info line when neither a rule nor a special proxy is given: GLOBAL, DIRECT, or
  // "doesn't match any rule" with the chain.
  const struct {
    const constant::Metadata* md;
    const constant::Rule* rule;
    TunnelMode mode;
    std::string info;
    std::string warning;
  } cases[] = {
      {special.get(), nullptr, TunnelMode::kRule, "[TCP] 192.168.1.5:50000 --> www.example.com:443 using Auto[node-1]",
       "[TCP] dial Auto 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {md.get(), &with_payload, TunnelMode::kRule,
       "[TCP] 192.168.1.5:50000 --> www.example.com:443 match DomainSuffix(example.com) using Auto[node-1]",
       "[TCP] dial Auto (match DomainSuffix/example.com) 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {md.get(), &catch_all, TunnelMode::kRule, "[TCP] 192.168.1.5:50000 --> www.example.com:443 match Match using Auto[node-1]",
       "[TCP] dial Auto (match Match/) 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {md.get(), nullptr, TunnelMode::kGlobal, "[TCP] 192.168.1.5:50000 --> www.example.com:443 using GLOBAL",
       "[TCP] dial Auto 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {md.get(), nullptr, TunnelMode::kDirect, "[TCP] 192.168.1.5:50000 --> www.example.com:443 using DIRECT",
       "[TCP] dial Auto 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {md.get(), nullptr, TunnelMode::kRule,
       "[TCP] 192.168.1.5:50000 --> www.example.com:443 doesn't match any rule using Auto[node-1]",
       "[TCP] dial Auto 192.168.1.5:50000 --> www.example.com:443 error: boom"},
      {inner.get(), nullptr, TunnelMode::kRule, "[UDP] ferrox --> 10.0.0.1:53 doesn't match any rule using Auto[node-1]",
       "[UDP] dial Auto ferrox --> 10.0.0.1:53 error: boom"},
  };
  CoRunner run;
  run.Run([&]() -> Task<void> {
    LogTap tap(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      tunnel.SetMode(c.mode);
      LogMetadata(tunnel, *c.md, c.rule, conn);
      // The error line gets no tunnel, so the mode cannot affect it. It names the group that was
      // asked to dial, without the node, since a failed dial has no chain to show.
      LogMetadataErr(*c.md, c.rule, *group, Error::New("boom"));
      // Taking the lines in each round also empties the tap, so every case is compared with its
      // own two lines.
      EXPECT_EQ(tap.Take(), (std::vector<std::string>{"info " + c.info, "warning " + c.warning}));
    }
  }());
}

}  // namespace
}  // namespace ferrox::tunnel
