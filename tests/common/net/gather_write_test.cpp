#include "common/net/gather_write.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/wrapper_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::CoRunner;

// Counts what is moved beneath it (a statistics wrapper does), and what passes its own Write.
struct Counted : WrapperConn {
  using WrapperConn::WrapperConn;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> d) override {
    IoResult r = co_await inner_->Write(d);
    written += r.n;
    co_return r;
  }
  bool WriterReplaceable() const override { return replaceable; }
  void MovedBeneath(bool reading, size_t n) override {
    if (!reading) beneath += n;
  }
  bool replaceable = true;
  size_t written = 0, beneath = 0;
};

// Pieces arrive in order, whole, and counted once, whether they go gathered to the socket beneath
// a wrapper or through a wrapper that must see every write; the large piece outgrows the socket
// buffers, so a gathered write waits for room and goes on where the socket stopped.
TEST(GatherWrite, PiecesArriveInOrderOnEveryPath) {
  for (bool replaceable : {true, false}) {
    SCOPED_TRACE(replaceable ? "gathered beneath the wrapper" : "through the wrapper");
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = *TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto [dialed, accepted] = co_await (TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
      listener->Close();
      auto counted = std::make_shared<Counted>(*dialed);
      counted->replaceable = replaceable;

      std::vector<std::byte> big(8 << 20);
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 31 + i / 4096);
      const std::string head = "head", tail = "tail";
      const ConstBytes pieces[] = {std::as_bytes(std::span(head)), {}, big, std::as_bytes(std::span(tail))};
      std::vector<std::byte> want;
      for (ConstBytes p : pieces) want.insert(want.end(), p.begin(), p.end());

      auto send = [&]() -> Task<IoResult> {
        IoResult r = co_await WriteGathered(*counted, pieces);
        (*dialed)->CloseWrite();
        co_return r;
      };
      auto receive = [&]() -> Task<std::vector<std::byte>> {
        std::vector<std::byte> got, buf(64 * 1024);
        for (;;) {
          auto r = co_await (*accepted)->Read(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err) co_return got;
        }
      };
      auto [sent, got] = co_await (send() && receive());
      EXPECT_FALSE(sent.err) << sent.err.Message();
      EXPECT_EQ(sent.n, want.size());
      EXPECT_TRUE(got == want) << got.size();
      EXPECT_EQ(counted->written + counted->beneath, want.size());
      (*dialed)->Close();
      (*accepted)->Close();
    }());
  }
}

}  // namespace
}  // namespace ferrox::common::net
