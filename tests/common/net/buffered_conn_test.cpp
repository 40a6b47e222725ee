/*
 * Drives the connection layers that hold bytes or defer work in front of another connection,
 * mostly over a pipe whose end a feeds the wrapper on end b. A pipe write finishes only once its
 * bytes were taken, so sends run beside their reader with && instead of before it. Bytes pulled in
 * early stay in the layer, come out first and in order, and once they are gone the layer reports
 * that it can be bypassed.
 */
#include "common/net/buffered_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/capability.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/early_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::Text;

// Copies the text into a vector that owns its bytes, the form the tests hand to NewCachedConn.
std::vector<std::byte> Vec(std::string_view s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}

// Writes `text` into `end` (returns when a reader took it all).
Task<void> Send(ConnPtr end, std::string text) { co_await end->Write(text); }

TEST(BufferedConn, PeekReadCachedAndRelease) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto conn = BufferedConn::New(b);
    EXPECT_EQ(BufferedConn::New(conn), conn);  // no second layer

    // The connection comes in as a parameter, not a capture: the coroutine frame keeps its own
    // shared_ptr while suspended.
    auto peek = [](std::shared_ptr<BufferedConn> c) -> Task<std::string> {
      auto [bytes, err] = co_await c->Peek(5);
      EXPECT_FALSE(err);
      co_return Text(bytes);
    };
    // Awaiting either side alone would never finish. The void side adds nothing to the result, so
    // one value comes back, and the tuple lets it be bound by name.
    auto [peeked] = std::tuple{co_await (peek(conn) && Send(a, "hello world"))};
    EXPECT_EQ(peeked, "hello");
    EXPECT_TRUE(conn->Peeked());
    auto [again, err] = co_await conn->Peek(5);  // a second peek sees the same bytes
    EXPECT_EQ(Text(again), "hello");
    EXPECT_FALSE(conn->ReaderReplaceable());

    // Peek asked for 5 bytes but the reader took the whole write, so all 11 are handed over here.
    auto held = conn->ReadCached();
    EXPECT_EQ(Text(held), "hello world");
    EXPECT_EQ(conn->Buffered(), 0u);
    EXPECT_TRUE(conn->ReadCached().empty());  // releases the reader
    EXPECT_EQ(conn->Reader(), nullptr);
    EXPECT_TRUE(conn->ReaderReplaceable());
  }());
}

TEST(BufferedConn, ReadByteUnreadAndAppend) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto conn = BufferedConn::New(b);
    // Nothing has been read yet, so there is no byte to step back over.
    EXPECT_EQ(conn->UnreadByte().Message(), "UnreadByte without a byte read before it");
    auto first = [](std::shared_ptr<BufferedConn> c) -> Task<Result<std::byte>> { co_return co_await c->ReadByte(); };
    auto [byte] = std::tuple{co_await (first(conn) && Send(a, "xyz"))};
    EXPECT_TRUE(byte.has_value());
    if (!byte.has_value()) co_return;
    EXPECT_EQ(*byte, std::byte{'x'});
    // An Error tests false when it is empty, so this expects success: 'x' is back in front of
    // "yz".
    EXPECT_FALSE(conn->UnreadByte());
    EXPECT_TRUE(conn->AppendData(Bytes("!!")));
    std::array<std::byte, 16> buf;
    // Nothing more is sent, so the buffer alone must serve this read: 3 bytes put back or still
    // unread plus the 2 appended.
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "xyz!!");
  }());
}

TEST(BufReader, AppendDataMovesOrRefuses) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto reader = std::make_shared<BufReader>(b);
    std::string big(4000, 'a');
    auto fill = [](std::shared_ptr<BufReader> r) -> Task<void> { co_await r->Peek(4000); };
    co_await (fill(reader) && Send(a, big));
    std::vector<std::byte> hundred(100);
    // The reader already holds 4000 bytes and has no room for 100 more; a refusal must leave the
    // held bytes as they are.
    EXPECT_FALSE(reader->AppendData(hundred));
    EXPECT_EQ(reader->Buffered(), 4000u);
    co_await reader->Discard(1000);  // 3000 unread from offset 1000
    std::vector<std::byte> more(1000, std::byte{'b'});
    // The unread bytes end at offset 4000, with less than 100 free behind them. The 1000 new bytes
    // fit only after the 3000 unread ones move to the front: 3000 + 1000 = 4000.
    EXPECT_TRUE(reader->AppendData(more));
    EXPECT_EQ(reader->Buffered(), 4000u);
  }());
}

TEST(WarpConnWithBioReader, OnlyWrapsWhenBytesAreHeld) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto empty = std::make_shared<BufReader>(b);
    // Without a reader, or with one that holds nothing, the same connection comes back and no
    // layer is added.
    EXPECT_EQ(WarpConnWithBioReader(b, nullptr), b);
    EXPECT_EQ(WarpConnWithBioReader(b, empty), b);

    auto reader = std::make_shared<BufReader>(b);
    auto fill = [](std::shared_ptr<BufReader> r) -> Task<void> { co_await r->Peek(4); };
    // Peek needs 4 bytes, but Send ends only when all 9 were taken, so "body" is already in the
    // reader and no longer in the pipe.
    co_await (fill(reader) && Send(a, "head+body"));
    co_await reader->Discard(5);  // a parser consumed "head+"
    auto wrapped = WarpConnWithBioReader(b, reader);
    EXPECT_NE(wrapped, b);
    // EXPECT does not stop the test and ASSERT cannot be used in a coroutine, so this return keeps
    // the cast below from meeting a pipe end.
    if (wrapped == b) co_return;
    EXPECT_TRUE(std::static_pointer_cast<BufferedConn>(wrapped)->Peeked());
    // Wrapping again with the same reader must not stack a second layer, even though bytes are
    // still held.
    EXPECT_EQ(WarpConnWithBioReader(wrapped, reader), wrapped);
    std::array<std::byte, 16> buf;
    auto r = co_await wrapped->Read(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "body");
  }());
}

TEST(CachedConn, HeldBytesComeFirstAndOnlyOnce) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto conn = NewCachedConn(b, Vec("12345"));
    std::array<std::byte, 3> small;
    auto r1 = co_await conn->Read(small);
    EXPECT_EQ(Text(std::span(small).first(r1.n)), "123");
    // Only 2 of the 5 held bytes are left. The read returns them short instead of waiting on the
    // pipe to fill the third place.
    auto r2 = co_await conn->Read(small);
    EXPECT_EQ(Text(std::span(small).first(r2.n)), "45");
    EXPECT_TRUE(conn->ReaderReplaceable());
    auto reader = [](std::shared_ptr<CachedConn> c) -> Task<std::string> {
      std::array<std::byte, 8> buf;
      auto r = co_await c->Read(buf);
      co_return Text(std::span(buf).first(r.n));
    };
    // With the held bytes used up, this read goes through to the pipe and so needs a sender beside
    // it.
    auto [inner] = std::tuple{co_await (reader(conn) && Send(a, "net"))};
    EXPECT_EQ(inner, "net");

    auto full = NewCachedConn(b, Vec("12345"));
    EXPECT_EQ(Text(full->ReadCached()), "12345");
    // ReadCached hands the bytes over once; a second call finds nothing.
    EXPECT_TRUE(full->ReadCached().empty());
  }());
}

TEST(EarlyConn, FailedResponseFailsEveryReadButNotWrites) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    int calls = 0;
    // Stands for reading the peer's response; the counter shows how often the connection runs it.
    auto conn = NewEarlyConn(b, [&calls]() -> Task<Error> {
      ++calls;
      co_return Error::New("bad response");
    });
    EXPECT_TRUE(conn->ReaderPossiblyReplaceable());
    auto drain = [](ConnPtr a) -> Task<void> {
      std::array<std::byte, 8> buf;
      co_await a->Read(buf);
    };
    // The write succeeds although the response has not been read. The drain is there because the
    // pipe holds a write until its bytes are taken.
    auto [w] = std::tuple{co_await (conn->Write("early") && drain(a))};
    EXPECT_FALSE(w.err);
    std::array<std::byte, 8> buf;
    // The first read runs the response callback and the second repeats its error without running
    // it again, which is why calls stays at 1.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Message(), "bad response");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(conn->Success());
  }());
}

TEST(Capability, NeedHandshakeFollowsUpstreams) {
  struct Handshaking : WrapperConn {
    using WrapperConn::WrapperConn;
    // An explicit answer from the innermost layer; it has to come up through the two wrappers put
    // over it below.
    std::optional<bool> NeedHandshake() const override { return true; }
  };
  CoRunner run;
  auto [a, b] = deadline::Pipe(run.executor());
  // Null is a permitted argument and counts as no handshake needed, as does a bare pipe end.
  EXPECT_FALSE(NeedHandshake(nullptr));
  EXPECT_FALSE(NeedHandshake(b.get()));
  auto outer = NewCachedConn(BufferedConn::New(std::make_shared<Handshaking>(b)), {});
  EXPECT_TRUE(NeedHandshake(outer.get()));
}

}  // namespace
}  // namespace ferrox::common::net
