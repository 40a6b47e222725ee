// Every stream and packet wrapper moves the same bytes through its span operations and through its
// buffer operations: a wrapper that changes Read or Write (held bytes, a transformation) changes the
// buffer forms too, and a transparent one loses nothing by forwarding them.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "common/buf/buffer.hpp"
#include "component/callback/callback.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/deadline_conn.hpp"
#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/early_conn.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "support/co_run.hpp"
#include "common/net/packet/fake_buffer_conn.hpp"

namespace ferrox::common::net {
namespace {

using testing::CoRunner;
using testing::Text;

// A dialed stream that reads a fixed text and records what is written to it.
class FakeStream final : public constant::Conn {
 public:
  FakeStream(Executor ex, std::string incoming) : ex_(std::move(ex)), incoming_(std::move(incoming)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (incoming_.empty()) co_return IoResult{0, Error::EOF_()};
    const size_t n = std::min(buf.size(), incoming_.size());
    std::memcpy(buf.data(), incoming_.data(), n);
    incoming_.erase(0, n);
    co_return IoResult{n, {}};
  }
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> d) override {
    written += Text(d);
    co_return IoResult{d.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  std::string RemoteDestination() const override { return "example.com"; }

  std::string written;

 private:
  Executor ex_;
  std::string incoming_;
};

// Wrappers of the test's own that change only one direction, as a cipher or a counter would.
struct UpperWriter final : WrapperConn {
  using WrapperConn::WrapperConn;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> d) override {
    std::string up = Text(d);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    co_return co_await inner_->Write(up);
  }
};
struct LowerReader final : WrapperConn {
  using WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<std::byte> buf) override {
    IoResult r = co_await inner_->Read(buf);
    for (size_t i = 0; i < r.n; ++i) {
      buf[i] = static_cast<std::byte>(std::tolower(static_cast<unsigned char>(buf[i])));
    }
    co_return r;
  }
};

Task<std::string> ReadAllSpans(Conn& c) {
  std::string out;
  std::array<std::byte, 3> small;
  for (;;) {
    IoResult r = co_await c.Read(small);
    out += Text(std::span(small).first(r.n));
    if (r.err) co_return out;
  }
}

Task<std::string> ReadAllBuffers(Conn& c) {
  std::string out;
  for (;;) {
    auto b = buf::Buffer::NewSize(3);
    Error err = co_await c.ReadBuffer(b);
    out += Text(b.Bytes());
    if (err) co_return out;
  }
}

struct StreamCase {
  const char* name;
  std::function<Task<ConnPtr>(std::shared_ptr<FakeStream>)> wrap;
  const char* read;     // what reading the wrapper gives; the inner stream holds "AAAABBBB"
  const char* written;  // what writing "hello" through the wrapper puts on the inner stream
};

TEST(WrapperConn, SpanAndBufferOperationsMoveTheSameBytes) {
  const StreamCase cases[] = {
      {"BufferedConn after a peek",
       [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> {
         auto b = BufferedConn::New(inner);
         auto peek = co_await b->Peek(4);
         EXPECT_EQ(Text(peek.first), "AAAA");
         co_return b;
       },
       "AAAABBBB", "hello"},
      {"CachedConn", [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return NewCachedConn(inner, {std::byte{'c'}}); },
       "cAAAABBBB", "hello"},
      {"DeadlineConn with a read deadline",
       [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> {
         auto d = deadline::NewDeadlineConn(inner);
         EXPECT_FALSE(d->SetReadDeadline(DeadlineAfter(std::chrono::hours(1))));
         co_return d;
       },
       "AAAABBBB", "hello"},
      {"EarlyConn reading a two-byte response",
       [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> {
         co_return NewEarlyConn(inner, [inner]() -> Task<Error> {
           std::array<std::byte, 2> response;
           co_return (co_await inner->Read(response)).err;
         });
       },
       "AABBBB", "hello"},
      {"RefConn", [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return NewRefConn(inner, std::make_shared<int>(1)); },
       "AAAABBBB", "hello"},
      {"a wrapper changing Write only", [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return std::make_shared<UpperWriter>(inner); },
       "AAAABBBB", "HELLO"},
      {"a wrapper changing Read only", [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return std::make_shared<LowerReader>(inner); },
       "aaaabbbb", "hello"},
      {"first-write callback",
       [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return component::callback::NewFirstWriteCallBackConn(inner, [](const Error&) {}); },
       "AAAABBBB", "hello"},
      {"close callback",
       [](std::shared_ptr<FakeStream> inner) -> Task<ConnPtr> { co_return component::callback::NewCloseCallbackConn(inner, [] {}); },
       "AAAABBBB", "hello"},
  };
  CoRunner run;
  for (const auto& c : cases) {
    for (bool buffers : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (buffers ? " (buffers)" : " (spans)"));
      auto inner = std::make_shared<FakeStream>(run.executor(), "AAAABBBB");
      run.Run([&]() -> Task<void> {
        ConnPtr w = co_await c.wrap(inner);
        std::string got;
        if (buffers) {
          got = co_await ReadAllBuffers(*w);
        } else {
          got = co_await ReadAllSpans(*w);
        }
        EXPECT_EQ(got, c.read);
        if (buffers) {
          auto b = buf::Buffer::NewSize(16);
          (void)b.WriteString("hello");
          EXPECT_FALSE(co_await w->WriteBuffer(b));
          EXPECT_TRUE(b.IsEmpty());
        } else {
          EXPECT_FALSE((co_await w->Write("hello")).err);
        }
        EXPECT_EQ(inner->written, c.written);
      }());
    }
  }
}

// The packet wrappers over a connection that reads into network buffers of its own and over one
// that offers them only through the defaults: each datagram arrives whole through ReadFrom, through
// the pooled WaitReadFrom and through ReadPacket, and each written datagram reaches the connection
// by WriteTo and by WritePacket, the buffer operations reaching the connection's own where it has
// them.
struct PacketCase {
  const char* name;
  std::function<packet::EnhancePacketConnPtr(PacketConnPtr)> wrap;
};

TEST(PacketWrapper, SpanAndBufferOperationsMoveTheSameDatagrams) {
  const PacketCase cases[] = {
      {"enhanced", [](PacketConnPtr pc) { return packet::NewEnhancePacketConn(std::move(pc)); }},
      {"keep-alive", [](PacketConnPtr pc) { return packet::NewRefPacketConn(std::move(pc), std::make_shared<int>(1)); }},
      {"write-serialising", [](PacketConnPtr pc) { return packet::NewThreadSafePacketConn(std::move(pc)); }},
      {"read deadline",
       [](PacketConnPtr pc) {
         auto d = deadline::NewDeadlinePacketConn(std::move(pc));
         EXPECT_FALSE(d->SetReadDeadline(DeadlineAfter(std::chrono::hours(1))));
         return d;
       }},
      {"forwarding, enhanced",
       [](PacketConnPtr pc) {
         return packet::NewEnhancePacketConn(std::make_shared<packet::PacketWrapper>(std::move(pc), BufferOps::kForward));
       }},
  };
  CoRunner run;
  const Addr from = Addr::Udp(*AddrPort::Parse("192.0.2.7:53"));
  for (const auto& c : cases) {
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (native ? " (own buffers)" : " (default buffers)"));
      auto inner = std::make_shared<testing::FakeBufferConn>(run.executor(), native);
      auto w = c.wrap(inner);
      run.Run([&]() -> Task<void> {
        for (const char* text : {"span", "pooled", "buffer"}) inner->Push({text, from});

        std::array<std::byte, 64> span;
        auto r = co_await w->ReadFrom(span);
        EXPECT_EQ(Text(std::span(span).first(r.n)), "span");
        EXPECT_EQ(r.from, from);

        auto pooled = co_await w->WaitReadFrom();
        EXPECT_EQ(Text(pooled.data), "pooled");
        EXPECT_EQ(pooled.addr, from);

        auto b = buf::NewPacket();
        auto pr = co_await w->ReadPacket(b);
        EXPECT_FALSE(pr.err);
        EXPECT_EQ(Text(b.Bytes()), "buffer");
        EXPECT_EQ(pr.destination, from);

        EXPECT_EQ((co_await w->WriteTo(testing::Bytes("out"), from)).n, 3u);
        auto out = buf::Buffer::NewSize(8);
        (void)out.WriteString("out");
        EXPECT_FALSE(co_await w->WritePacket(out, from));
        EXPECT_TRUE(out.IsEmpty());
      }());
      // A wrapper takes the connection's own buffer road, not a copy through the span operations.
      EXPECT_EQ(inner->buffer_reads, native ? 2 : 0);
      EXPECT_EQ(inner->span_reads, native ? 1 : 3);
      EXPECT_EQ(inner->buffer_writes, native ? 1 : 0);
      EXPECT_EQ(inner->span_writes, native ? 1 : 2);
    }
  }
}

// A packet wrapper that changes only its span operations (here: counts them) sees every datagram,
// whichever operation the caller uses: the buffer operations do not slip past it to the inner
// connection.
TEST(PacketWrapper, SpanOnlyWrapperIsNotBypassed) {
  struct Counting final : packet::PacketWrapper {
    using PacketWrapper::PacketWrapper;
    Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
      ++reads;
      return inner_->ReadFrom(buf);
    }
    Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
      ++writes;
      return inner_->WriteTo(data, to);
    }
    int reads = 0, writes = 0;
  };
  CoRunner run;
  const Addr from = Addr::Udp(*AddrPort::Parse("192.0.2.7:53"));
  auto inner = std::make_shared<testing::FakeBufferConn>(run.executor(), true);
  auto w = std::make_shared<Counting>(inner);
  EXPECT_FALSE(w->NativePacketBuffers());
  EXPECT_EQ(w->CreateReadWaiter(), nullptr);
  auto enhanced = packet::NewEnhancePacketConn(w);
  EXPECT_EQ(enhanced.get(), w.get());
  run.Run([&]() -> Task<void> {
    for (const char* text : {"pooled", "buffer"}) inner->Push({text, from});
    auto pooled = co_await w->WaitReadFrom();
    EXPECT_EQ(Text(pooled.data), "pooled");
    auto b = buf::NewPacket();
    EXPECT_FALSE((co_await w->ReadPacket(b)).err);
    EXPECT_EQ(Text(b.Bytes()), "buffer");
    auto out = buf::Buffer::NewSize(8);
    (void)out.WriteString("out");
    EXPECT_FALSE(co_await w->WritePacket(out, from));
  }());
  EXPECT_EQ(w->reads, 2);
  EXPECT_EQ(w->writes, 1);
  EXPECT_EQ(inner->buffer_reads, 0);
  EXPECT_EQ(inner->buffer_writes, 0);
}

}  // namespace
}  // namespace ferrox::common::net
