// The padding scheme, the shaping of a client session's first writes (sizes seen on the wire),
// what a server session answers to raw frames, and the client session pool: reuse and the idle
// check on the clock seam.
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/utils/hash.hpp"
#include "support/co_run.hpp"
#include "support/tap_conn.hpp"
#include "transport/anytls/client.hpp"
#include "transport/anytls/padding.hpp"
#include "transport/anytls/session.hpp"

namespace ferrox::transport::anytls {
namespace {

using ferrox::testing::CoRunner;
namespace net = common::net;

// The span borrows the text's storage and copies nothing, so the string behind it must outlive
// each use, including use across a suspended coroutine.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Built with the AppendFrame of the code under test. Both the raw input and the expected answers
// come from here, so comparing them shows which frames arrive and in what order.
std::vector<std::byte> Frame(uint8_t cmd, uint32_t id, std::string_view data = {}) {
  std::vector<std::byte> out;
  AppendFrame(out, cmd, id, Bytes(data));
  return out;
}

std::vector<std::byte> Concat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AnyTLSPadding, DefaultSchemeAndItems) {
  // The md5 is taken over the raw text, so the scheme has to stay the same to the byte; the length
  // catches a stray line ending early.
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = PaddingFactory::New(kDefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->Md5(), common::utils::MakeHash(kDefaultPaddingScheme).String());
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  // Sizes are drawn at random from their range, so a single draw could land inside the bounds by
  // luck.
  for (int i = 0; i < 50; ++i) {
    auto p3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    EXPECT_TRUE(p3[1] >= 500 && p3[1] <= 999) << p3[1];
    auto p2 = f->GenerateRecordPayloadSizes(2);
    EXPECT_EQ(p2.size(), 9u);
    // The check mark stands in the list as an entry of its own between the sizes, so it counts
    // towards the nine.
    EXPECT_EQ(p2[1], kCheckMark);
  }
  // Stop is 8 and record 8 has no sizes. An empty list leaves data unshaped, as the {} case of
  // ShapedWrites shows.
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());

  // Empty bounds mean that the item yields nothing: a malformed item is skipped and does not make
  // the whole scheme fail.
  struct Case {
    std::string item;
    std::vector<int64_t> lo, hi;  // bounds of each produced size
  };
  // Swapped bounds are put in order and the upper one is exclusive, so "1000-500" gives 500 to
  // 999, while equal bounds give that number itself. A zero or negative bound yields nothing, and
  // the check mark is a lower-case "c".
  const Case cases[] = {
      {"9-9", {9}, {9}},
      {"1000-500", {500}, {999}},
      {"0-10", {}, {}},
      {"-5-10", {}, {}},
      {"a-b", {}, {}},
      {"5", {}, {}},
      {"5-6-7", {}, {}},
      {"c", {kCheckMark}, {kCheckMark}},
      {"C", {}, {}},
      {"1-2,c,3-3", {1, kCheckMark, 3}, {1, kCheckMark, 3}},
  };
  for (const auto& c : cases) {
    // Sizes for record 1 are expected although stop is 1, so the generator itself does not cut off
    // at stop.
    auto g = PaddingFactory::New("stop=1\n1=" + c.item);
    ASSERT_TRUE(g) << c.item;
    for (int i = 0; i < 50; ++i) {
      auto got = g->GenerateRecordPayloadSizes(1);
      // The counts must agree before the loop below indexes the bounds with k.
      ASSERT_EQ(got.size(), c.lo.size()) << c.item;
      for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k] >= c.lo[k] && got[k] <= c.hi[k]) << c.item;
    }
  }
}

TEST(AnyTLSPadding, SchemeTextsThatFailAndTheHolderKeepsItsScheme) {
  // A scheme needs a numeric stop. The last text fails because of its carriage returns: the same
  // form with bare line feeds is accepted further down.
  for (std::string_view bad : {"", "0=30-30", "stop=x\n0=1-2", "stop=8\r\n0=30-30\r\n"}) {
    EXPECT_FALSE(PaddingFactory::New(bad)) << bad;
  }
  auto zero = PaddingFactory::New("stop=0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Stop(), 0u);
  // A final line feed makes another scheme.
  EXPECT_NE(PaddingFactory::New(std::string(kDefaultPaddingScheme) + "\n")->Md5(),
            PaddingFactory::New(kDefaultPaddingScheme)->Md5());

  // A new holder starts with the default scheme. A refused text returns false and leaves the
  // current scheme in place, so Load still has a usable one.
  PaddingHolder holder;
  EXPECT_FALSE(holder.Update("no stop here"));
  EXPECT_EQ(holder.Load()->RawScheme(), kDefaultPaddingScheme);
  EXPECT_TRUE(holder.Update("stop=2\n1=5-5"));
  EXPECT_EQ(holder.Load()->Stop(), 2u);

  EXPECT_EQ(StringMapToBytes({{"k", "v"}}), "k=v");
  // The first "=" splits key from value, a later duplicate replaces an earlier one, and spaces
  // stay part of the key. So "a" ends as "d" here, while "a=b=c" alone gives "b=c".
  auto m = StringMapFromBytes("a=b=c\nnoequals\na=d\n x=1");
  EXPECT_EQ(Lookup(m, "a"), "d");
  EXPECT_EQ(Lookup(m, " x"), "1");
  EXPECT_EQ(StringMapFromBytes("a=b=c").at("a"), "b=c");
}

TEST(AnyTLSPadding, ShapedWrites) {
  const std::vector<std::byte> fifty(50, std::byte{0xab});
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<size_t> writes;
    size_t waste_at_end;  // zero bytes of a WASTE frame closing the first write
  };
  // A size of 100 takes the 50 data bytes, a 7-byte header and 43 bytes of waste. 57 leaves just
  // room for a header, so 50 go out unpadded. Once the data is used up, a size is the payload of a
  // whole WASTE frame: 70 gives a write of 77. A check mark ends the list if no data is left,
  // hence one write for {60, c, 70}; otherwise shaping goes on, and what remains after the last
  // size goes out as one write.
  const Case cases[] = {
      {{100}, {100}, 43}, {{57}, {50}, 0}, {{50}, {50}, 0},     {{58}, {58}, 1},
      {{30}, {30, 20}, 0}, {{}, {50}, 0},  {{60, kCheckMark, 70}, {60}, 3}, {{60, 70}, {60, 77}, 3},
      {{10, kCheckMark, 10}, {10, 10, 30}, 0},
  };
  for (const auto& c : cases) {
    auto writes = ShapeWrites(fifty, c.sizes);
    std::vector<size_t> sizes;
    for (const auto& w : writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << ::testing::PrintToString(c.sizes);
    // The data comes first and whole, in order; padding frames follow it.
    std::vector<std::byte> joined;
    for (const auto& w : writes) joined.insert(joined.end(), w.begin(), w.end());
    ASSERT_GE(joined.size(), fifty.size());
    EXPECT_TRUE(std::equal(fifty.begin(), fifty.end(), joined.begin()));
    if (c.waste_at_end > 0) {
      // Waste in the first write means that all 50 data bytes are in it, so a WASTE header starts
      // right behind them.
      auto tail = std::span(writes[0]).subspan(fifty.size());
      EXPECT_EQ(DecodeHeader(tail.first<kHeaderSize>()).cmd, kCmdWaste);
      EXPECT_EQ(DecodeHeader(tail.first<kHeaderSize>()).length, c.waste_at_end);
    }
  }
}

// Keeps the size of every write that reaches the connection.
class WriteSizes final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  using WrapperConn::Write;
  // This is no coroutine: the size is noted at the call, and the lock is released before the inner
  // write starts, so it is not held across a suspension.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    {
      std::lock_guard lock(mu);
      sizes.push_back(data.size());
    }
    return inner_->Write(data);
  }
  // Empties the list as it returns it, so each call reports the writes made since the previous
  // one.
  std::vector<size_t> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sizes, {});
  }
  std::mutex mu;
  std::vector<size_t> sizes;
};

// Reads and drops whatever the client sends on the stream.
Task<void> DrainStream(StreamPtr s) {
  co_await s->HandshakeSuccess();
  std::array<std::byte, 4096> buf;
  // A read error, which includes the end of the stream, finishes the loop.
  while (!(co_await s->Read(buf)).err) {
  }
}

// Bounds are inclusive pairs of lowest and highest size; equal values demand an exact size.
struct Row {
  size_t payload;  // one stream write
  std::vector<std::pair<size_t, size_t>> writes;  // bounds of each connection write it becomes
};

// Writes `data` as a relay does where the stream offers room: straight into the frame.
Task<IoResult> WriteThroughRoom(Stream& s, std::span<const std::byte> data) {
  // A room is capped at one frame, so `data` must not exceed kMaxFrameData: the copy below puts
  // all of it into the room.
  auto [room, err] = co_await s.WriteRoom(data.size());
  if (err) co_return IoResult{0, err};
  EXPECT_EQ(room.size(), data.size());
  std::copy(data.begin(), data.end(), room.begin());
  // Filling the room sends nothing by itself; the commit says how many of its bytes become the
  // frame.
  co_return co_await s.CommitWrite(data.size());
}

void ExpectWireSizes(std::string_view scheme, const std::vector<Row>& rows, bool through_room = false) {
  CoRunner run;
  auto [client_end, server_end] = net::deadline::Pipe(run.executor());
  // Both ends share the holder, so the md5 in the client's settings matches and the server has no
  // other scheme to send.
  auto holder = std::make_shared<PaddingHolder>();
  ASSERT_TRUE(holder->Update(scheme));
  ferrox::testing::Spawn(run.executor(), Session::Serve(server_end, holder, DrainStream));
  // The tap wraps the client end alone, so the server's answers are not counted.
  auto tap = std::make_shared<WriteSizes>(client_end);
  auto session = Session::StartClient(tap, holder);
  // The coroutine reaches its captures through the lambda object, a temporary that dies at the end
  // of this statement, so it has to finish within Run.
  run.Run([&]() -> Task<void> {
    auto stream = co_await session->OpenStream();
    // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT(stream.has_value());
    EXPECT_TRUE(tap->Take().empty());  // settings and SYN wait for the first data
    for (const Row& row : rows) {
      std::vector<std::byte> data(row.payload, std::byte{1});
      const IoResult w = through_room ? co_await WriteThroughRoom(**stream, data) : co_await (*stream)->Write(data);
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, data.size());
      // Taken after the stream write has completed, so the sizes belong to this row.
      auto got = tap->Take();
      EXPECT_EQ(got.size(), row.writes.size()) << "payload " << row.payload;
      // Stops at the shorter list, so a wrong count is reported above without reading past either
      // end.
      for (size_t i = 0; i < std::min(got.size(), row.writes.size()); ++i) {
        EXPECT_GE(got[i], row.writes[i].first) << "payload " << row.payload << " write " << i;
        EXPECT_LE(got[i], row.writes[i].second) << "payload " << row.payload << " write " << i;
      }
    }
    session->Close();
  }());
}

TEST(AnyTLSSession, FirstWritesFollowAFixedScheme) {
  // Write 1 holds settings, SYN and the first data frame; each later stream write is one frame
  // of 7 bytes plus its data. Data committed into the write room is shaped alike.
  for (const bool through_room : {false, true}) {
    SCOPED_TRACE(through_room ? "through the write room" : "by Write");
    // Row 2 is 107 bytes with its header: 50, then 57, and 60 leaves too little room for a WASTE
    // header. Row 3 is 10 bytes, used up by the first size, so 20 becomes a WASTE frame of 27. Row
    // 4 is 1007 bytes: 30, then the other 977. From write 5, the stop value, frames go out
    // unshaped: 5 + 7 = 12.
    ExpectWireSizes("stop=5\n1=200-200\n2=50-50,c,60-60\n3=10-10,20-20\n4=30-30",
                    {{10, {{200, 200}}},
                     {100, {{50, 50}, {57, 57}}},
                     {3, {{10, 10}, {27, 27}}},
                     {1000, {{30, 30}, {977, 977}}},
                     {5, {{12, 12}}},
                     {5, {{12, 12}}}},
                    through_room);
  }
}

TEST(AnyTLSSession, FirstWritesFollowTheDefaultScheme) {
  // Row 2 is one write because its 17 bytes fit the first size and the check mark then ends the
  // list. Row 3 has 2007 bytes: 9, then 500 to 999, which leaves 999 to 1498. Row 8 reaches the
  // stop value and is a bare 10 + 7.
  ExpectWireSizes(kDefaultPaddingScheme, {{10, {{100, 399}}},
                                          {10, {{400, 499}}},
                                          {2000, {{9, 9}, {500, 999}, {999, 1498}}},
                                          {10, {{500, 999}}},
                                          {10, {{500, 999}}},
                                          {10, {{500, 999}}},
                                          {10, {{500, 999}}},
                                          {10, {{17, 17}}}});
}

// The server stream handler of the raw-frame cases: confirms, answers "ok", ends.
Task<void> ConfirmAndAnswer(StreamPtr s) {
  // Confirming puts a SYNACK on the wire for a version 2 client and nothing for version 1, as the
  // two stream cases below expect.
  co_await s->HandshakeSuccess();
  // The FIN expected after the answer comes without a Close here, once the handler has returned.
  co_await s->Write(Bytes("ok"));
}

TEST(AnyTLSSession, ServerAnswersRawFrames) {
  // The matching md5 keeps the scheme update out of the answers; the case with md5 "00" is the one
  // that draws it.
  const std::string md5 = PaddingFactory::New(kDefaultPaddingScheme)->Md5();
  const std::string v2 = "padding-md5=" + md5 + "\nv=2";
  const std::string v1 = "padding-md5=" + md5 + "\nv=1";
  struct Case {
    std::string name;
    std::vector<std::byte> in, out;
    bool ends;  // the server closes the connection after its answer
  };
  // Frames about the whole session carry id 0. The PSH on stream 0, which was never opened, leaves
  // no trace in the expected answer, and a heartbeat answer repeats the id of its request.
  const Case cases[] = {
      {"SYN before settings", Frame(kCmdSyn, 1), Frame(kCmdAlert, 0, "client did not send its settings"), true},
      {"settings of version 2", Frame(kCmdSettings, 0, v2), Frame(kCmdServerSettings, 0, "v=2"), false},
      {"settings with another scheme", Frame(kCmdSettings, 0, "padding-md5=00\nv=1"),
       Frame(kCmdUpdatePaddingScheme, 0, kDefaultPaddingScheme), false},
      // An unknown command's length field is not used: the next header follows at once.
      {"heartbeat after an unknown command",
       Concat({Frame(kCmdSettings, 0, v1), {std::byte{11}, {}, {}, {}, {}, {}, std::byte{5}},
               Frame(kCmdHeartRequest, 9)}),
       Frame(kCmdHeartResponse, 9), false},
      {"stream of a version 2 client",
       Concat({Frame(kCmdSettings, 0, v2), Frame(kCmdSyn, 1), Frame(kCmdPsh, 0, "dropped")}),
       Concat({Frame(kCmdServerSettings, 0, "v=2"), Frame(kCmdSynAck, 1), Frame(kCmdPsh, 1, "ok"), Frame(kCmdFin, 1)}),
       false},
      {"stream of a version 1 client", Concat({Frame(kCmdSettings, 0, v1), Frame(kCmdSyn, 1)}),
       Concat({Frame(kCmdPsh, 1, "ok"), Frame(kCmdFin, 1)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoRunner run;
    auto [client_end, server_end] = net::deadline::Pipe(run.executor());
    ferrox::testing::Spawn(run.executor(),
                           Session::Serve(server_end, std::make_shared<PaddingHolder>(), ConfirmAndAnswer));
    run.Run([&, client = client_end]() -> Task<void> {
      // A missing answer then fails the case as a timeout and does not hang the run.
      client->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
      EXPECT_FALSE((co_await client->Write(c.in)).err);
      std::vector<std::byte> got(c.out.size());
      // The answer may arrive in several pieces, so the read goes on until the expected length is
      // there.
      auto r = co_await net::ReadFull(*client, got);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(got == c.out);
      std::array<std::byte, 64> more;
      if (c.ends) {
        auto end = co_await client->Read(more);
        // A timeout is an error too, so it is ruled out: the read must fail because the server
        // closed.
        EXPECT_TRUE(end.err && !end.err.IsTimeout()) << end.err.Message();
      }
      client->Close();
    }());
  }
}

// Answers every stream by echoing it.
Task<void> EchoStream(StreamPtr s) {
  co_await s->HandshakeSuccess();
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await s->Read(buf);
    // Sends back just the r.n bytes read, since the rest of the buffer may hold an earlier read.
    if (r.err || (co_await s->Write(std::span(buf).first(r.n))).err) break;
  }
  s->Close();
}

// A pool whose dials reach an in-memory echo server; counts them.
struct EchoPool {
  // The dial function keeps `this` to count, so the object must stay where it was built while the
  // pool can dial.
  explicit EchoPool(CoRunner& run, PoolOptions options) {
    auto ex = run.executor();
    auto holder = std::make_shared<PaddingHolder>();
    pool = SessionPool::New(
        ex,
        [this, ex, holder](ContextPtr) -> Task<Result<net::ConnPtr>> {
          ++dials;
          auto [client, server] = net::deadline::Pipe(ex);
          ferrox::testing::Spawn(ex, Session::Serve(server, holder, EchoStream));
          co_return net::ConnPtr(client);
        },
        holder, options);
  }
  // Closes the pool while the members still exist: `dials` is declared after `pool` and so is
  // destroyed before it.
  ~EchoPool() { pool->Close(); }
  std::shared_ptr<SessionPool> pool;
  std::atomic<int> dials{0};
};

// `text` is a view used across suspensions. A temporary string is fine as argument if the call is
// awaited in the same expression, as the callers do.
Task<void> ExpectStreamEcho(StreamPtr s, std::string_view text) {
  EXPECT_FALSE((co_await s->Write(Bytes(text))).err);
  std::vector<std::byte> back(text.size());
  auto r = co_await net::ReadFull(*s, back);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), Bytes(text).begin()));
}

// Each stream is closed before the next is asked for, which makes the session idle and ready for
// reuse. Streams held open together would need a dial each, as in the idle check test.
TEST(AnyTLSPool, OneSessionCarriesOneHundredStreamsInTurn) {
  CoRunner run;
  EchoPool p(run, {});
  run.Run([&]() -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      auto s = co_await p.pool->CreateStream(context::Context::Background());
      CO_ASSERT(s.has_value());
      co_await ExpectStreamEcho(*s, "stream " + std::to_string(i));
      (*s)->Close();
    }
  }());
  EXPECT_EQ(p.dials.load(), 1);
  EXPECT_EQ(p.pool->LiveSessions(), 1u);
  EXPECT_EQ(p.pool->IdleSessions(), 1u);
}

TEST(AnyTLSPool, WriteRoomCarriesFramesAndRefusesWhatItDidNotHandOut) {
  CoRunner run;
  EchoPool p(run, {});
  run.Run([&]() -> Task<void> {
    auto s = co_await p.pool->CreateStream(context::Context::Background());
    CO_ASSERT(s.has_value());
    Stream& stream = **s;
    // A room never exceeds one frame; committing nothing sends nothing.
    auto [big, big_err] = co_await stream.WriteRoom(1 << 20);
    EXPECT_FALSE(big_err);
    EXPECT_EQ(big.size(), kMaxFrameData);
    // Gives the room back unused; the next WriteRoom starts afresh.
    EXPECT_EQ((co_await stream.CommitWrite(0)).n, 0u);
    EXPECT_FALSE((co_await WriteThroughRoom(stream, Bytes("through the room"))).err);
    std::vector<std::byte> back(16);
    auto r = co_await net::ReadFull(stream, back);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), Bytes("through the room").begin()));
    auto [small, small_err] = co_await stream.WriteRoom(4);
    EXPECT_EQ(small.size(), 4u);
    EXPECT_EQ((co_await stream.CommitWrite(5)).err.Message(), "anytls: commit beyond the room handed out");
    // An exact echo shows that the refused commit put no bytes on the stream and left it usable.
    co_await ExpectStreamEcho(*s, "still whole");
    stream.Close();
    EXPECT_TRUE((co_await stream.WriteRoom(4)).err);
  }());
}

TEST(AnyTLSPool, IdleCheckClosesExpiredSessionsButKeepsTheNewest) {
  // Declared first, so the pool is both created and destroyed while the manual clock is in place.
  ScopedManualClock clock;
  CoRunner run;
  EchoPool p(run, {.idle_check_interval = std::chrono::seconds(10),
                   .idle_timeout = std::chrono::seconds(20),
                   .min_idle_sessions = 1});
  EXPECT_EQ(p.pool->IdleCheckInterval(), std::chrono::seconds(10));
  run.Run([&]() -> Task<void> {
    std::vector<StreamPtr> open;
    // Holding all three streams open forces three sessions; closing them together then starts
    // their idle time at the same clock reading.
    for (int i = 0; i < 3; ++i) {
      auto s = co_await p.pool->CreateStream(context::Context::Background());
      CO_ASSERT(s.has_value());
      co_await ExpectStreamEcho(*s, "hold");
      open.push_back(*s);
    }
    for (auto& s : open) s->Close();
    EXPECT_EQ(p.pool->IdleSessions(), 3u);
    // Idle for 20 s exactly: not yet expired.
    // Each check runs once its wait is in place, so no advance goes past a check.
    auto advance = [&]() -> Task<bool> {
      // Advancing before the pool waits for this very moment could skip a check, so the step first
      // looks for that wait and gives up with false if it does not appear.
      const Duration due = clock->Monotonic() + std::chrono::seconds(10);
      if (!co_await ferrox::testing::Eventually([&] { return clock->HasWaitUntil(due); })) co_return false;
      clock->Advance(std::chrono::seconds(10));
      co_return true;
    };
    for (int i = 0; i < 2; ++i) CO_ASSERT(co_await advance());
    // This brings the clock to 30 s, the first check at which the idle time exceeds the 20 s
    // limit. Two of the three sessions go, and min_idle_sessions keeps one.
    CO_ASSERT(co_await advance());
    // The check runs on the executor after the clock has moved, so its result is waited for.
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return p.pool->LiveSessions() == 1; }));
    EXPECT_EQ(p.pool->IdleSessions(), 1u);
    // The kept session is the newest and serves the next stream.
    auto s = co_await p.pool->CreateStream(context::Context::Background());
    CO_ASSERT(s.has_value());
    // Sessions are numbered from 1 in the order they were made, so 3 is the last one dialled.
    EXPECT_EQ((*s)->session()->seq, 3u);
    co_await ExpectStreamEcho(*s, "again");
    (*s)->Close();
  }());
  EXPECT_EQ(p.dials.load(), 3);
}

TEST(AnyTLSPool, ShortIdleSettingsBecomeThirtySecondsAndClosedPoolRefuses) {
  CoRunner run;
  // An interval of 5 s is replaced by 30 s, while a timeout of 6 s stands as given.
  EchoPool p(run, {.idle_check_interval = std::chrono::seconds(5), .idle_timeout = std::chrono::seconds(6)});
  EXPECT_EQ(p.pool->IdleCheckInterval(), std::chrono::seconds(30));
  EXPECT_EQ(p.pool->IdleTimeout(), std::chrono::seconds(6));
  // The destructor of EchoPool closes the pool again, so Close has to accept a second call.
  p.pool->Close();
  auto s = run.Run(p.pool->CreateStream(context::Context::Background()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace ferrox::transport::anytls
