// The statistics manager and the connection trackers: counting on every operation (also over real
// sockets through the relay, both copy paths), the direct/proxied split, registration, and the
// JSON forms byte for byte.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/buf/buffer.hpp"
#include "common/json/writer.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"
#include "support/co_run.hpp"
#include "tunnel/fakes.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace ferrox::tunnel::statistic {
namespace {

using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using testing::DialedConn;
using testing::FakeProxy;
using testing::FakeRule;
namespace net = common::net;
using P = std::pair<int64_t, int64_t>;

// A scripted stream: each read returns the next (count, error); writes accept `write_n` bytes
// with `write_err`.
class ScriptConn final : public constant::Conn {
 public:
  // Consumed from the front, one entry per Read. A drained script answers with zero bytes and end
  // of stream, so a test that reads again must refill it first.
  std::vector<IoResult> reads;
  // The default accepts any span whole. A smaller limit gives a short write, whose count is
  // returned together with write_err.
  size_t write_limit = SIZE_MAX;
  Error write_err;
  // Runs inside each Close call, so a test can look at the manager at the very moment the wrapped
  // connection is being closed.
  std::function<void()> on_close;
  constant::Chain chain;

  // Leaves buf untouched, as only the counts matter here. An entry larger than buf is cut to its
  // size and the remainder is dropped, not kept for the next call.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (reads.empty()) co_return IoResult{0, Error::EOF_()};
    IoResult r = reads.front();
    reads.erase(reads.begin());
    r.n = std::min(r.n, buf.size());
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    co_return IoResult{std::min(data.size(), write_limit), write_err};
  }
  using net::Conn::Write;
  Error Close() override {
    if (on_close) on_close();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return asio::system_executor(); }
  constant::Chain Chains() const override { return chain; }
  // Unset providers fall back to the base class answer, which keeps "nothing recorded" distinct
  // from a chain that was set, even one of blank names.
  constant::Chain ProviderChains() const override { return providers ? *providers : Connection::ProviderChains(); }
  // A fixed address that tests can look for in the record's RemoteDst.
  std::string RemoteDestination() const override { return "203.0.113.9"; }
  std::optional<constant::Chain> providers;  // unset: the default (none recorded)
};

std::shared_ptr<ScriptConn> Scripted(std::vector<std::string> chain) {
  auto c = std::make_shared<ScriptConn>();
  c->chain = constant::Chain(chain.begin(), chain.end());
  return c;
}

constant::MetadataPtr Record() { return testing::Record("example.com"); }

// The name is compared exactly, case included: an empty name and "direct" both count as proxied.
TEST(StatisticManager, OnlyExactlyDirectIsNotProxied) {
  const struct {
    std::string_view outbound;
    bool proxied;
  } cases[] = {{"DIRECT", false}, {"direct", true}, {"", true}, {"COMPATIBLE", true}, {"Auto", true}};
  for (const auto& c : cases) {
    // A fresh manager per case, so the expected totals come from that case's two pushes alone.
    Manager m;
    m.PushUploaded(10, c.outbound);
    m.PushDownloaded(7, c.outbound);
    EXPECT_EQ(m.Total(), P(10, 7)) << c.outbound;
    // Pairs are upload first, download second. Passing true asks for the proxied share only, which
    // stays at zero for DIRECT while Total still shows 10 and 7.
    EXPECT_EQ(m.TotalTraffic(true), c.proxied ? P(10, 7) : P(0, 0))
        << c.outbound;
  }
}

TEST(StatisticManager, RatesMoveOnTicksAndResetClearsAll) {
  Manager m;
  m.PushUploaded(100, "p");
  m.PushDownloaded(40, "DIRECT");
  EXPECT_EQ(m.Now(), P(0, 0));  // counted, not yet a completed second
  // Tick is called by hand to end a second: what was pushed since the previous tick becomes the
  // rate.
  m.Tick();
  EXPECT_EQ(m.Now(), P(100, 40));
  // The 40 downloaded bytes were pushed under DIRECT, so only the 100 uploaded ones remain in the
  // proxied rate.
  EXPECT_EQ(m.NowTraffic(true), P(100, 0));
  // Nothing was pushed since the last tick, so the rate falls to zero while the totals stay.
  m.Tick();
  EXPECT_EQ(m.Now(), P(0, 0));
  EXPECT_EQ(m.Total(), P(100, 40));

  // These 5 bytes are still waiting for a tick when the reset comes. The reset must drop them as
  // well, or the later rate would read 8 instead of 3.
  m.PushUploaded(5, "p");
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), P(0, 0));
  EXPECT_EQ(m.TotalTraffic(true), P(0, 0));
  m.PushUploaded(3, "p");
  m.Tick();
  EXPECT_EQ(m.Now(), P(3, 0));
}

// Each thread counts apart and the readers add up: counts from more threads than there are slots
// all reach the totals, the next rate and the reset.
TEST(StatisticManager, CountsFromManyThreadsAddUp) {
  Manager m;
  constexpr int kThreads = 20;
  constexpr int kPushes = 1000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&m, i] {
      for (int j = 0; j < kPushes; ++j) {
        // Even threads upload as proxied and odd ones as direct, so half of the 20000 uploaded
        // bytes are proxied. Every download goes through "p", so all 40000 of those are.
        m.PushUploaded(1, i % 2 == 0 ? "p" : "DIRECT");
        m.PushDownloaded(2, "p");
      }
    });
  }
  // Joined before any reading, because the sums below are compared exactly and must not miss a
  // push still in progress.
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Total(), P(kThreads * kPushes, 2 * kThreads * kPushes));
  EXPECT_EQ(m.TotalTraffic(true), P(kThreads / 2 * kPushes, 2 * kThreads * kPushes));
  m.Tick();
  EXPECT_EQ(m.Now(), P(kThreads * kPushes, 2 * kThreads * kPushes));
  EXPECT_EQ(m.NowTraffic(true), P(kThreads / 2 * kPushes, 2 * kThreads * kPushes));
  // The tick above left a non-zero rate, so this also shows that a reset clears the completed rate
  // and not just the totals.
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), P(0, 0));
  EXPECT_EQ(m.Now(), P(0, 0));
}

TEST(StatisticManager, EmptySnapshotJSON) {
  Manager m;
  // An empty list is written as null, not as [], and memory stays 0 until a reading has been
  // taken.
  EXPECT_EQ(m.GetSnapshot().MarshalJSON(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  // Takes a fresh reading and keeps it, which is what the next snapshot reports.
  const uint64_t memory = m.Memory();
  EXPECT_GT(memory, 0u);
  EXPECT_EQ(m.GetSnapshot().Memory, memory);  // the last reading; a snapshot does not refresh it
}

TEST(StatisticTracker, JSONByteForByte) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = *common::utils::UUID::Parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  auto md = std::make_shared<constant::Metadata>();
  md->SrcIP = *common::net::IPAddr::TryParse("10.0.0.2");
  md->SrcPort = 40000;
  md->Host = "a.test";
  md->DstPort = 80;
  info->Metadata = md;
  info->UploadTotal = 517;
  info->DownloadTotal = 9;
  // The 250 milliseconds give the timestamp a fractional part to print. It is held in UTC although
  // the JSON shows local time.
  info->Start = Time::FromUnix(1700000000).Add(std::chrono::milliseconds(250)).UTC();
  info->Chain = std::make_shared<const constant::Chain>(constant::Chain{"node-1", "Auto"});
  info->Rule = "DomainSuffix";
  info->RulePayload = "test";

  // Rendered separately and spliced into the expected text, so this test pins the fields around
  // the metadata and not the metadata's own form.
  const std::string metadata = md->MarshalJSON();
  // The start time is printed in the local zone; the test compares with the same rendering.
  const std::string start = info->Start.Local().Format3339Nano();
  EXPECT_EQ(common::json::Marshal(*info),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","metadata":)" + metadata +
                R"(,"upload":517,"download":9,"start":")" + start +
                R"(","chains":["node-1","Auto"],"providerChains":null,"rule":"DomainSuffix","rulePayload":"test"})");

  // The snapshot puts the download total before the upload total, the reverse of the order inside
  // a connection record. Clients that depend on the exact bytes would notice a swap.
  Snapshot s;
  s.DownloadTotal = 9;
  s.UploadTotal = 517;
  s.Connections.push_back(info);
  s.Memory = 4096;
  EXPECT_EQ(s.MarshalJSON(), R"({"downloadTotal":9,"uploadTotal":517,"connections":[)" + common::json::Marshal(*info) +
                                 R"(],"memory":4096})");
}

TEST(StatisticTracker, UTCStartUnderManualClock) {
  // Set up before the tracker is made, because the start time is taken at construction and is
  // compared to the nanosecond.
  ScopedManualClock clock(Time::FromUnix(1700000000));
  Manager m;
  auto t = NewTCPTracker(Scripted({}), m, Record(), nullptr, 0, 0, true);
  EXPECT_EQ(t->Info()->Start.UnixNano(), Time::FromUnix(1700000000).UnixNano());
  EXPECT_EQ(t->Info()->Metadata->RemoteDst, "203.0.113.9");
  // An empty chain is written as null, and a tracker made without a rule has empty strings for
  // both rule fields.
  EXPECT_NE(t->MarshalJSON().find(R"("chains":null,"providerChains":null,"rule":"","rulePayload":"")"),
            std::string::npos);
  t->Close();
}

// The record keeps a provider chain of blank names as a flag; the JSON shows what the connection reported.
TEST(StatisticTracker, ProviderChainsAsReported) {
  using Chain = constant::Chain;
  // The last case has two chain names but a single blank provider: the provider list keeps its own
  // length and is not padded to match the chain.
  const struct {
    Chain chain;
    std::optional<Chain> providers;
    std::string_view json;
  } cases[] = {
      {{}, std::nullopt, R"("chains":null,"providerChains":null,)"},
      {{"node"}, std::nullopt, R"("chains":["node"],"providerChains":null,)"},
      {{"node"}, Chain{""}, R"("chains":["node"],"providerChains":[""],)"},
      {{"node", "Auto"}, Chain{"", ""}, R"("chains":["node","Auto"],"providerChains":["",""],)"},
      {{"node", "Auto"}, Chain{"sub", ""}, R"("chains":["node","Auto"],"providerChains":["sub",""],)"},
      {{"node", "Auto"}, Chain{""}, R"("chains":["node","Auto"],"providerChains":[""],)"},
  };
  Manager m;
  for (const auto& c : cases) {
    auto inner = Scripted(std::vector<std::string>(c.chain.begin(), c.chain.end()));
    inner->providers = c.providers;
    auto t = NewTCPTracker(inner, m, Record(), nullptr, 0, 0, true);
    EXPECT_NE(t->MarshalJSON().find(c.json), std::string::npos) << c.json << " in " << t->MarshalJSON();
    t->Close();
  }
}

// A listed record shares the tracker's ownership: it stays readable after the connection's own
// references are gone, and holds nothing once dropped.
TEST(StatisticTracker, RecordOutlivesTheTaskThatHeldIt) {
  Manager m;
  auto t = NewTCPTracker(Scripted({"node"}), m, Record(), nullptr, 7, 0, true);
  // Taken while the tracker is open, since closing it removes it from the manager's list.
  auto listed = m.GetSnapshot();
  std::weak_ptr<Tracker> weak = t;
  t->Close();
  // The manager and this test have now both let go, so the snapshot's entry is the last owner of
  // the tracker.
  t.reset();
  ASSERT_EQ(listed.Connections.size(), 1u);
  EXPECT_EQ(listed.Connections[0]->UploadTotal.load(), 7);
  EXPECT_EQ(listed.Connections[0]->Metadata->RemoteDst, "203.0.113.9");
  EXPECT_FALSE(weak.expired());
  // Dropping the snapshot must free the tracker. If the weak pointer were still alive, something
  // would be holding closed connections.
  listed = {};
  EXPECT_TRUE(weak.expired());
}

TEST(StatisticTracker, CountsWhatEachOperationMoved) {
  CoRunner run;
  Manager m;
  auto inner = Scripted({"node"});
  // The data and the end of stream arrive in a single result, so a tracker that skipped counting
  // on error would lose these 100 bytes.
  inner->reads = {{100, Error::EOF_()}};
  inner->write_limit = 600;
  inner->write_err = Error::New("short write");
  FakeRule rule(constant::RuleType::kDomainSuffix, "example.com", "node");
  auto t = NewTCPTracker(inner, m, Record(), &rule, 0, 0, true);
  EXPECT_EQ(t->Info()->Rule, "DomainSuffix");
  EXPECT_EQ(t->Info()->RulePayload, "example.com");

  run.Run([&]() -> Task<void> {
    std::array<std::byte, 1000> buf{};
    IoResult r = co_await t->Read(buf);
    EXPECT_EQ(r.n, 100u);  // bytes that came with the end of stream count too
    EXPECT_TRUE(r.err.IsEOF());
    // 1000 bytes are offered and 600 accepted. The error comes with that count, and the 600 are
    // still added to the upload.
    IoResult w = co_await t->Write(std::span<const std::byte>(buf));
    EXPECT_EQ(w.n, 600u);

    auto b = common::buf::Buffer::NewSize(1000);
    b.Extend(1000);
    // A buffer write returns only an error and no count, so the tracker adds the full 1000 even
    // though the script accepted 600.
    Error err = co_await t->WriteBuffer(b);  // fails, still counts the whole buffer
    EXPECT_TRUE(err);
    // The first read used up the script. Without this refill the buffer read would see end of
    // stream and add nothing.
    inner->reads = {{300, {}}};
    auto rb = common::buf::Buffer::NewSize(2048);
    co_await t->ReadBuffer(rb);
    EXPECT_EQ(rb.Len(), 300u);
  }());
  // 600 from the span write plus 1000 from the buffer write. The download is 100 from the plain
  // read plus 300 from the buffer read.
  EXPECT_EQ(t->Info()->UploadTotal.load(), 1600);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 400);
  EXPECT_EQ(m.Total(), P(1600, 400));
  EXPECT_EQ(m.TotalTraffic(true), P(1600, 400));
  t->Close();
}

TEST(StatisticTracker, InitialCountsPushAndUnpushedTrackersStayOutOfTotals) {
  Manager m;
  // The two numbers are bytes moved before the tracker existed, upload then download. The final
  // flag decides whether counts also reach the manager.
  auto early = NewTCPTracker(Scripted({"DIRECT"}), m, Record(), nullptr, 517, 0, true);
  EXPECT_EQ(early->Info()->UploadTotal.load(), 517);
  EXPECT_EQ(m.Total(), P(517, 0));
  EXPECT_EQ(m.TotalTraffic(true), P(0, 0));  // first chain entry is DIRECT

  auto internal = NewTCPTracker(Scripted({"p"}), m, Record(), nullptr, 0, 0, false);
  // With the flag off, the 50 bytes appear on the tracker's own record and the manager's total
  // stays at 517.
  internal->CountUpload(50);
  EXPECT_EQ(internal->Info()->UploadTotal.load(), 50);
  EXPECT_EQ(m.Total(), P(517, 0));
  // The flag affects counting only: both trackers are listed.
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 2u);
  early->Close();
  internal->Close();
}

TEST(StatisticTracker, RegistrationJoinNotifyAndClose) {
  Manager m;
  std::vector<std::string> announced;
  // The callback is set without a manager or tracker, so it outlives this scope unless cleared,
  // and it captures locals by reference.
  SetJoinNotify([&](const TrackerPtr& t) {
    announced.push_back(t->ID());
    EXPECT_EQ(m.Get(t->ID()), nullptr);  // told before it is listed
  });
  auto inner = Scripted({"p"});
  auto t = NewTCPTracker(inner, m, Record(), nullptr, 0, 0, true);
  // Cleared as soon as the one join has been seen, so no later tracker can call into this test's
  // locals.
  SetJoinNotify(nullptr);
  ASSERT_EQ(announced, std::vector<std::string>{t->ID()});
  EXPECT_EQ(m.Get(t->ID()), t);
  // Only the canonical text names the connection.
  std::string upper = t->ID();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {upper, "{" + t->ID() + "}", "urn:uuid:" + t->ID(), std::string("x")}) {
    EXPECT_EQ(m.Get(other), nullptr) << other;
    // Leaving under another spelling must do nothing. The lookup after the loop checks that the
    // real entry survived all four attempts.
    m.Leave(other);
  }
  EXPECT_EQ(m.Get(t->ID()), t);

  // Starts as true so that the check also fails if the close callback never runs.
  bool listed_at_close = true;
  inner->on_close = [&] { listed_at_close = m.Get(t->ID()) != nullptr; };
  t->Close();
  EXPECT_FALSE(listed_at_close);  // left the list before the wrapped connection closed
  // A repeated close must be harmless after the entry has already left the list.
  t->Close();
  // With the only connection gone, the list is written as null again.
  EXPECT_EQ(m.GetSnapshot().MarshalJSON().find("null") != std::string::npos, true);
}

TEST(StatisticTracker, JoinOfAKnownIdReplacesIt) {
  Manager m;
  auto a = NewTCPTracker(Scripted({}), m, Record(), nullptr, 0, 0, true);
  auto b = NewTCPTracker(Scripted({}), m, Record(), nullptr, 0, 0, true);
  // Taken out under its own id before that id changes. Otherwise its entry would stay filed under
  // an id the tracker no longer reports.
  m.Leave(b);
  b->Info()->UUID = a->Info()->UUID;
  m.Join(b);
  EXPECT_EQ(m.Get(a->ID()), b);
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 1u);
  // Removal goes by id, so closing the replaced tracker also takes out the one that took its
  // place, although that one was never closed.
  a->Close();
  EXPECT_EQ(m.Get(b->ID()), nullptr);
}

// Many connections at once: each stays findable by its id until it closes, and closing any of
// them in any order leaves the others listed (the table grows and shrinks on the way).
TEST(StatisticTracker, ListKeepsEveryLiveConnectionThroughGrowthAndRemovals) {
  Manager m;
  std::vector<std::shared_ptr<TCPTracker>> live;
  for (int i = 0; i < 3000; ++i) live.push_back(NewTCPTracker(Scripted({"DIRECT"}), m, Record(), nullptr, 0, 0, true));
  // A fixed seed keeps the closing order the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::shuffle(live.begin(), live.end(), rng);
  for (size_t round = 0; !live.empty(); ++round) {
    // The 3000 connections go in four rounds of 1100, 450, 1100 and the remaining 350, with the
    // whole list checked after each.
    const size_t closing = std::min<size_t>(live.size(), round % 2 == 0 ? 1100 : 450);
    std::vector<std::string> closed;
    for (size_t i = 0; i < closing; ++i) {
      // The id is saved first, because popping drops the test's reference and the lookup
      // afterwards needs the text.
      closed.push_back(live.back()->ID());
      live.back()->Close();
      live.pop_back();
    }
    for (const auto& id : closed) ASSERT_EQ(m.Get(id), nullptr) << id;
    for (const auto& t : live) ASSERT_EQ(m.Get(t->ID()), t) << t->ID();
    EXPECT_EQ(m.GetSnapshot().Connections.size(), live.size());
  }
}

// Joins and closes from several threads while another lists and looks up: nothing listed twice,
// nothing left behind, every tracker found while it is open.
TEST(StatisticTracker, ListUnderConcurrentJoinAndClose) {
  Manager m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<bool> stop{false};
  // Threads only count their failures, and the main thread checks the sums once everything is
  // joined.
  std::atomic<int> missing{0};
  std::atomic<int> duplicated{0};
  std::thread lister([&] {
    while (!stop.load()) {
      // Held through the pass: a tracker freed after its visit could leave its address to a new
      // one listed later in the same pass, which would count as a duplicate.
      std::set<TrackerPtr> seen;
      // Returning true continues the pass. An insert that finds the pointer already present means
      // a single pass visited the same tracker twice.
      m.Range([&](const TrackerPtr& t) {
        if (!seen.insert(t).second) duplicated.fetch_add(1);
        return true;
      });
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&] {
      std::vector<std::shared_ptr<TCPTracker>> open;
      for (int i = 0; i < kPerThread; ++i) {
        open.push_back(NewTCPTracker(Scripted({"DIRECT"}), m, Record(), nullptr, 0, 0, true));
        // After every third join the newest two are closed, so the list shrinks while other
        // threads add to it. Each worker closes 1332 this way and has 668 left for the final loop.
        if (i % 3 == 2) {
          for (int k = 0; k < 2; ++k) {
            if (m.Get(open.back()->ID()) != open.back()) missing.fetch_add(1);
            open.back()->Close();
            open.pop_back();
          }
        }
      }
      for (const auto& t : open) {
        if (m.Get(t->ID()) != t) missing.fetch_add(1);
        t->Close();
      }
    });
  }
  // Workers finish before the lister is told to stop, so listing overlaps with the joins and
  // closes until the end.
  for (auto& t : workers) t.join();
  stop.store(true);
  lister.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(duplicated.load(), 0);
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
}

// ---- real sockets through the relay

struct SocketPair {
  // The two ends of a single loopback connection: what is written to one is read from the other.
  std::shared_ptr<net::TcpConn> client;
  std::shared_ptr<net::TcpConn> server;
};

Task<SocketPair> Connect(const Executor& ex) {
  auto l = testing::ListenLoopback(ex);
  EXPECT_TRUE(l.has_value());
  auto accepted = (*l)->Accept();
  // The dial can complete before the accept is awaited, since the kernel finishes the handshake
  // for a listening socket and queues the connection.
  auto c = co_await net::TcpConn::Dial(ex, (*l)->LocalEndpoint());
  auto s = co_await std::move(accepted);
  (*l)->Close();
  co_return SocketPair{*c, std::static_pointer_cast<net::TcpConn>(*s)};
}

// Reads until the first error, end of stream included, and adds the count before testing for it so
// bytes delivered with the error are kept. The error itself is not reported, so callers compare
// the total.
Task<size_t> Drain(net::Conn& c) {
  std::vector<std::byte> buf(65536);
  size_t total = 0;
  for (;;) {
    IoResult r = co_await c.Read(buf);
    total += r.n;
    if (r.err) co_return total;
  }
}

Task<void> Send(net::Conn& c, size_t n) {
  std::vector<std::byte> data(n, std::byte{0x5a});
  IoResult w = co_await c.Write(std::span<const std::byte>(data));
  EXPECT_EQ(w.n, n);
  // Closes only the sending direction. The peer's Drain ends on this, while data can still arrive
  // the other way.
  c.CloseWrite();
}

// The parameter turns direct transfer on or off, so the same byte counts are required of both copy
// paths.
class TrackedRelay : public ::testing::TestWithParam<bool> {};

TEST_P(TrackedRelay, CountsEveryByteBothWays) {
  net::SetDirectTransfer(GetParam());
  CoRunner run;  // one thread: the relay counts on its executor being run by one thread, as the engine's are
  Manager m;
  // Slightly more than whole megabytes, so the last piece is a partial one, and different in each
  // direction so that swapped counters would show.
  constexpr size_t kUp = 3 * 1024 * 1024 + 17, kDown = 1024 * 1024 + 5;
  run.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    // Uploads travel from in.client to in.server, through the relay and tracker to out.client, and
    // arrive at out.server. Downloads take the same path backwards.
    SocketPair in = co_await Connect(ex);
    SocketPair out = co_await Connect(ex);
    auto proxy = std::make_shared<FakeProxy>("node-1");
    auto dialed = std::make_shared<DialedConn>(out.client);
    // Puts a proxy name in the chain, which makes all of this traffic count as proxied.
    dialed->AppendToChains(*proxy);
    auto tracker = NewTCPTracker(dialed, m, Record(), nullptr, 0, 0, true);

    using namespace asio::experimental::awaitable_operators;
    auto relay = net::Relay(in.server, tracker);
    // Everything runs at once: a sender awaited alone could fill the socket buffers and wait
    // forever for a reader. Only the two Drain calls yield values, so up is what out.server
    // received and down what in.client received.
    auto [up, down] = co_await (std::move(relay) && (Send(*in.client, kUp) && Drain(*out.server)) &&
                                         (Send(*out.server, kDown) && Drain(*in.client)));

    EXPECT_EQ(up, kUp);
    EXPECT_EQ(down, kDown);
    EXPECT_EQ(tracker->Info()->UploadTotal.load(), static_cast<int64_t>(kUp));
    EXPECT_EQ(tracker->Info()->DownloadTotal.load(), static_cast<int64_t>(kDown));
    EXPECT_EQ(m.Get(tracker->ID()), nullptr);  // the relay closed it
  }());
  // The switch is not tied to any object, so it is put back to on for the tests that follow.
  net::SetDirectTransfer(true);
  EXPECT_EQ(m.Total(), P(kUp, kDown));
  EXPECT_EQ(m.TotalTraffic(true), P(kUp, kDown));
}

// Gives each copy path a readable test name in place of an index.
INSTANTIATE_TEST_SUITE_P(CopyPaths, TrackedRelay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DirectTransfer" : "ChunkCopy"; });

// A copy that goes beneath the tracker (socket to socket) keeps the totals exact through the
// counters the tracker hands out with its connection.
TEST(StatisticTracker, SpliceBeneathTheTrackerCountsThroughItsCounters) {
  CoRunner run;
  Manager m;
  constexpr size_t kDown = 700001;
  run.Run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    SocketPair in = co_await Connect(ex);
    SocketPair out = co_await Connect(ex);
    auto dialed = std::make_shared<DialedConn>(out.client);
    auto tracker = NewTCPTracker(dialed, m, Record(), nullptr, 0, 0, true);
    // Hands out the connection under the tracker along with the counters that must be fed when
    // bytes bypass the tracker's own Read.
    UnwrappedConn reader = tracker->UnwrapReader();
    EXPECT_EQ(reader.conn, dialed);
    EXPECT_EQ(net::Beneath(*reader.conn), out.client);  // the kernel socket a splice would use
    auto pipe = net::SplicePipe::Open();
    EXPECT_TRUE(pipe);
    if (!pipe) co_return;
    auto splice = [&]() -> Task<IoResult> {
      // Destination first, source second: bytes arriving at out.client go to in.server without
      // passing through the tracker.
      IoResult r = co_await net::SpliceCopy(*in.server, *out.client, *pipe);
      // Ends the stream towards in.client once the copy is done, otherwise the Drain running
      // beside it would never return.
      in.server->CloseWrite();
      co_return r;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [r, got] = co_await (splice() && Send(*out.server, kDown) &&
                                    [&]() -> Task<size_t> {
                                      size_t n = co_await Drain(*in.client);
                                      co_return n;
                                    }());

    // The copy itself counted nothing on the tracker, so the full amount is reported once here to
    // each counter.
    for (const auto& count : reader.counters) count(static_cast<int64_t>(r.n));
    EXPECT_EQ(got, kDown);
    EXPECT_EQ(r.n, kDown);
    UnwrappedConn writer = tracker->UnwrapWriter();
    // No bytes are written. Feeding 11 by hand is enough to show that the writer's counters lead
    // to the upload side.
    for (const auto& count : writer.counters) count(11);
    // There is no relay in this test to close the connections, so both are closed by hand.
    tracker->Close();
    in.server->Close();
  }());
  EXPECT_EQ(m.Total(), P(11, kDown));
}

}  // namespace
}  // namespace ferrox::tunnel::statistic
