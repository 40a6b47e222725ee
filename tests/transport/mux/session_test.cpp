// The multiplexer session with every flavour: our client against our server over loopback TCP,
// many streams, closes in the middle of transfers, a cut carrier and a reader that stalls.
#include "transport/mux/mux_support.hpp"
#include "transport/mux/h2mux.hpp"
#include "transport/mux/smux.hpp"
#include "transport/mux/yamux.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;
using ferrox::testing::Eventually;

struct Flavour {
  const char* name;
  MakeCodec make;
  bool padded = false;
  MakeCodec make_server = nullptr;  // when the server's codec differs
};

MakeCodec Smux(uint8_t version) {
  return [version] { return std::make_unique<SmuxCodec>(SmuxOptions{.version = version}); };
}
MakeCodec Yamux() {
  return [] { return std::make_unique<YamuxCodec>(); };
}
MakeCodec H2Mux(bool client) {
  return [client] { return std::make_unique<H2MuxCodec>(client); };
}

const Flavour kFlavours[] = {
    {"smux1", Smux(1)}, {"smux2", Smux(2)}, {"yamux", Yamux()},
    {"smux1_padded", Smux(1), true}, {"smux2_padded", Smux(2), true}, {"yamux_padded", Yamux(), true},
    {"h2mux", H2Mux(true), false, H2Mux(false)}, {"h2mux_padded", H2Mux(true), true, H2Mux(false)},
};

class MuxSessions : public ::testing::TestWithParam<Flavour> {};
INSTANTIATE_TEST_SUITE_P(Flavours, MuxSessions, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

// What one echo stream did, kept apart from the test's frame so that a stream still running when
// the test gives up refers to nothing that has gone.
struct EchoTrace {
  std::atomic<uint32_t> id{0};
  std::atomic<size_t> written{0};
  std::atomic<size_t> read{0};
  std::atomic<bool> finished{false};
  std::string error;  // written before `finished`
};

// Echoes `size` bytes on a new stream as EchoOnce does, recording how far each direction got and
// what went wrong.
Task<void> TracedEcho(SessionPtr client, size_t size, uint32_t seed, std::shared_ptr<EchoTrace> t) {
  auto opened = co_await client->Open();
  if (!opened) {
    t->error = "open: " + opened.error().Message();
    t->finished = true;
    co_return;
  }
  StreamPtr s = *opened;
  t->id = s->id();
  const auto payload = RandomPayload(size, seed);
  std::vector<std::byte> back(size);
  auto write = [&]() -> Task<Error> {
    for (size_t at = 0; at < size;) {
      auto r = co_await s->Write(std::span(payload).subspan(at, std::min<size_t>(size - at, 16384)));
      at += r.n;
      t->written = at;
      if (r.err) co_return Error::Wrap("write", r.err);
    }
    co_return Error{};
  };
  auto read = [&]() -> Task<Error> {
    for (size_t at = 0; at < size;) {
      auto r = co_await s->Read(std::span(back).subspan(at));
      at += r.n;
      t->read = at;
      if (r.err) co_return Error::Wrap("read", r.err);
    }
    co_return Error{};
  };
  auto [w, r] = co_await (write() && read());
  s->Close();
  if (w || r) {
    t->error = fmt::format("{}{}{}", w ? w.Message() : "", w && r ? "; " : "", r ? r.Message() : "");
  } else if (back != payload) {
    const auto at = std::mismatch(back.begin(), back.end(), payload.begin()).first - back.begin();
    t->error = fmt::format("echo differs from byte {}", at);
  }
  t->finished = true;
}

// Which streams failed or never finished, how far each got, and the sessions' state.
std::string EchoReport(const std::vector<std::shared_ptr<EchoTrace>>& traces, size_t size, const SessionPair& pair) {
  std::string out;
  size_t bad = 0;
  for (size_t i = 0; i < traces.size(); ++i) {
    const EchoTrace& t = *traces[i];
    const bool finished = t.finished;
    if (finished && t.error.empty()) continue;
    if (++bad <= 20) {
      out += fmt::format("\n  stream #{} (id {}): wrote {}/{}, read {}/{}: {}", i, t.id.load(), t.written.load(), size,
                         t.read.load(), size, finished ? t.error : "still running");
    }
  }
  if (bad > 20) out += fmt::format("\n  ... {} streams in all", bad);
  for (const auto& [name, s] : {std::pair{"client", pair.client}, std::pair{"server", pair.server}}) {
    out += fmt::format("\n  {} session: {} streams open, {}", name, s->NumStreams(),
                       s->IsClosed() ? "ended: " + s->Err().Message() : "running");
  }
  return out;
}

TEST_P(MuxSessions, ManyStreamsEchoByteExact) {
  CoRunner run(4);  // streams, sessions and their strands spread over threads
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    ferrox::testing::Spawn(ex, EchoServer(pair.server));
    // A thousand streams over one session, a hundred at a time, each opened and closed. The waits
    // give up only when nothing moves for a while: a loaded machine may be slow, not stuck.
    constexpr size_t kStreams = 1000, kAtOnce = 100, kSize = 64 * 1024;
    std::vector<std::shared_ptr<EchoTrace>> traces;
    auto moved = [&] {
      uint64_t n = 0;
      for (auto& t : traces) n += t->written + t->read + t->finished;
      return n;
    };
    bool flowing = true;
    for (size_t i = 0; i < kStreams && flowing; ++i) {
      traces.push_back(std::make_shared<EchoTrace>());
      ferrox::testing::Spawn(ex, TracedEcho(pair.client, kSize, static_cast<uint32_t>(i), traces.back()));
      if ((i + 1) % kAtOnce == 0) {
        flowing = co_await UntilDoneOrStalled(
            [&] { return std::all_of(traces.begin(), traces.end(), [](auto& t) { return t->finished.load(); }); }, moved);
      }
    }
    const bool all_ok =
        flowing && std::all_of(traces.begin(), traces.end(), [](auto& t) { return t->finished && t->error.empty(); });
    EXPECT_TRUE(all_ok) << (flowing ? "" : "nothing moved for 30 s; ") << "after " << traces.size() << " of " << kStreams
                        << " streams started:" << EchoReport(traces, kSize, pair);
    if (all_ok) {
      auto open = [&] { return pair.client->NumStreams() + pair.server->NumStreams(); };
      EXPECT_TRUE(co_await UntilDoneOrStalled([&] { return open() == 0; }, open)) << EchoReport(traces, kSize, pair);
    }
  }(), std::chrono::seconds(300));
}

// Frames a writer fills in place (WriteRoom) mixed with copied ones, on several streams at once:
// rooms cut at the largest frame and at the window, commits shorter than their room or empty.
TEST_P(MuxSessions, RoomWritesEchoByteExact) {
  CoRunner run(4);
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    ferrox::testing::Spawn(ex, EchoServer(pair.server));
    constexpr size_t kSize = 1 << 20;
    auto stream = [&](uint32_t seed) -> Task<bool> {
      StreamPtr s = *co_await pair.client->Open();
      EXPECT_TRUE(s->OffersWriteRoom());
      const auto payload = RandomPayload(kSize, seed);
      std::vector<std::byte> back(kSize);
      auto write = [&]() -> Task<Error> {
        // {asked, committed} in turn; 0 as committed: an empty commit.
        const std::pair<size_t, size_t> steps[] = {{1, 1}, {100, 60}, {70000, 70000}, {5000, 0}, {40000, 40000}, {300, 300}};
        for (size_t at = 0, i = 0; at < kSize; ++i) {
          const auto [ask, commit] = steps[i % std::size(steps)];
          if (i % 7 == 6) {  // now and then a copied write between
            const size_t n = std::min<size_t>(kSize - at, 3000);
            auto w = co_await s->Write(std::span(payload).subspan(at, n));
            if (w.err) co_return w.err;
            at += n;
            continue;
          }
          auto [room, err] = co_await s->WriteRoom(std::min(ask, kSize - at));
          if (err) co_return err;
          EXPECT_LE(room.size(), GetParam().make()->MaxFrame());
          const size_t n = std::min({room.size(), commit, kSize - at});
          std::copy_n(payload.begin() + static_cast<ptrdiff_t>(at), n, room.begin());
          auto c = co_await s->CommitWrite(n);
          if (c.err) co_return c.err;
          EXPECT_EQ(c.n, n);
          at += n;
        }
        co_return Error{};
      };
      auto [w, r] = co_await (write() && net::ReadFull(*s, back));
      s->Close();
      EXPECT_FALSE(w) << w.Message();
      EXPECT_FALSE(r.err) << r.err.Message();
      co_return !w && !r.err && back == payload;
    };
    auto [a, b, c] = co_await (stream(1) && stream(2) && stream(3));
    EXPECT_TRUE(a && b && c);
  }(), std::chrono::seconds(120));
}

TEST_P(MuxSessions, ClosingOneStreamMidTransferLeavesTheOthers) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    ferrox::testing::Spawn(ex, EchoServer(pair.server));
    auto victim = *co_await pair.client->Open();
    const auto chunk = RandomPayload(65536, 99);
    IoResult victim_write;
    bool victim_done = false;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> {
      // Until it blocks (window or full buffers, as nobody reads the echo) and then fails.
      do victim_write = co_await victim->Write(chunk);
      while (!victim_write.err);
      victim_done = true;
    });
    std::array<std::byte, 1000> some;
    auto got = co_await net::ReadFull(*victim, some);  // the transfer is under way
    EXPECT_FALSE(got.err);
    victim->Close();
    EXPECT_TRUE(co_await Eventually([&] { return victim_done; }));
    EXPECT_TRUE(victim_write.err.Is(net::ErrClosedPipe())) << victim_write.err.Message();
    EXPECT_EQ((co_await victim->Read(some)).err.Message(), net::ErrClosedPipe().Message());

    bool all = true;
    for (uint32_t i = 0; i < 5; ++i) all = all && co_await EchoOnce(pair.client, 200000, i);
    EXPECT_TRUE(all);
    EXPECT_FALSE(pair.client->IsClosed());
    EXPECT_FALSE(pair.server->IsClosed());
  }());
}

TEST_P(MuxSessions, CarrierCutFailsEveryStream) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    std::vector<StreamPtr> accepted, opened;
    for (int i = 0; i < 3; ++i) {
      opened.push_back(*co_await pair.client->Open());
      co_await opened.back()->Write(std::string_view("x"));
      accepted.push_back(*co_await pair.server->Accept());
    }
    std::vector<IoResult> reads(6);
    int ended = 0;
    std::array<std::byte, 16> buf;
    for (size_t i = 0; i < 6; ++i) {
      StreamPtr s = i < 3 ? opened[i] : accepted[i - 3];
      ferrox::testing::Spawn(ex, [&, s, i]() -> Task<void> {
        for (;;) {
          reads[i] = co_await s->Read(buf);
          if (reads[i].err) break;
        }
        ++ended;
      });
    }
    pair.client->carrier()->Close();  // the carrier dies underneath both sessions
    EXPECT_TRUE(co_await Eventually([&] { return ended == 6; }));
    for (auto& r : reads) {
      EXPECT_TRUE(r.err);
      EXPECT_FALSE(r.err.IsEOF()) << "a cut is no clean end: " << r.err.Message();
    }
    EXPECT_TRUE(pair.client->IsClosed());
    EXPECT_TRUE(pair.server->IsClosed());
    EXPECT_FALSE((co_await pair.client->Open()).has_value());
    EXPECT_TRUE((co_await opened[0]->Write(std::string_view("late"))).err);
  }());
}

// Bytes a stream has not read yet wait where the session read them, or in copies of their own;
// either way the other streams' traffic, which the session reads after them, must leave them intact.
TEST_P(MuxSessions, UnreadBytesSurviveTheOthersTraffic) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    auto held = *co_await pair.client->Open();
    const auto payload = RandomPayload(192 * 1024, 7);  // several full frames
    bool wrote = false;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> { wrote = !(co_await held->Write(payload)).err; });
    auto accepted = *co_await pair.server->Accept();
    std::vector<std::byte> back(payload.size());
    EXPECT_FALSE((co_await net::ReadFull(*accepted, std::span(back).first(1))).err);  // the rest waits unread
    ferrox::testing::Spawn(ex, EchoServer(pair.server));
    bool all = true;
    for (uint32_t i = 0; i < 4; ++i) all = all && co_await EchoOnce(pair.client, 1 << 20, i);
    EXPECT_TRUE(all);
    EXPECT_FALSE((co_await net::ReadFull(*accepted, std::span(back).subspan(1))).err);
    EXPECT_TRUE(back == payload);
    EXPECT_TRUE(co_await Eventually([&] { return wrote; }));
    held->Close();
    accepted->Close();
  }(), std::chrono::seconds(60));
}

// With windows, a reader that takes nothing holds back its own stream, not the session.
TEST_P(MuxSessions, SlowReaderStallsOnlyItsOwnStream) {
  if (!GetParam().make()->Windowed()) GTEST_SKIP() << "no per-stream windows";
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await Sessions(GetParam().make, {}, GetParam().padded, GetParam().make_server);
    auto stuck = *co_await pair.client->Open();
    size_t written = 0;
    bool writer_done = false;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> {
      // Writes that fill the window exactly, so that `written` lands on it.
      size_t size = 65536;
      while (GetParam().make()->InitialWindow() % size != 0) --size;
      auto chunk = RandomPayload(size, 1);
      for (int i = 0; i < 64; ++i) {
        auto r = co_await stuck->Write(chunk);
        written += r.n;
        if (r.err) break;
      }
      writer_done = true;
    });
    auto never_read = *co_await pair.server->Accept();  // accepted, never read
    EXPECT_TRUE(co_await Eventually([&] { return written >= GetParam().make()->InitialWindow(); }));
    ferrox::testing::Spawn(ex, EchoServer(pair.server));
    bool all = true;
    for (uint32_t i = 0; i < 4; ++i) all = all && co_await EchoOnce(pair.client, 1 << 20, i);
    EXPECT_TRUE(all);
    EXPECT_EQ(written, GetParam().make()->InitialWindow());  // held at the window the peer granted
    EXPECT_FALSE(writer_done);
    stuck->Close();
    EXPECT_TRUE(co_await Eventually([&] { return writer_done; }));
    never_read->Close();
  }(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrox::transport::mux
