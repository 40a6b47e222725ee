/*
 * Sends a large payload through two framed connections joined by an in-memory pipe and checks that
 * it arrives unchanged. The framing is the simplest that fits the base class: the sealer writes a
 * length, the opener reads it back, and the body passes as it is. What is exercised is therefore
 * how FramedConn splits and reassembles data, not any cipher.
 */
#include "common/frame/framed_conn.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.hpp"
#include "common/net/read_full.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::common::frame {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A plain length-prefixed framing: a 4-byte big-endian payload length, no trailer, no prefix.
class LengthOpener : public FrameOpener {
 public:
  Result<size_t> OpenHeader(std::span<std::byte> h) override {
    // Each byte is widened before the shift; 00 00 01 2c gives 256 + 44 = 300.
    return size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | size_t(h[3]);
  }
  Result<std::span<std::byte>> OpenBody(std::span<std::byte> body) override { return body; }
};

class LengthSealer : public FrameSealer {
 public:
  void Seal(std::span<std::byte> frame, size_t n) override {
    // Only the header is written, top byte first, and the payload behind it is left alone. The
    // opener must read the same order.
    for (int i = 0; i < 4; ++i) frame[i] = std::byte(n >> (24 - 8 * i));
  }
};

class LengthFramed : public FramedConn {
 public:
  LengthFramed(net::ConnPtr inner, size_t max_payload)
      : FramedConn(std::move(inner), {0, 4, 0, max_payload}, {0, 4, 0, max_payload}) {}

 protected:
  Result<std::unique_ptr<FrameOpener>> MakeOpener(std::span<const std::byte>) override {
    // The named conversion to the base pointer hands Result exactly the type it holds. The span is
    // ignored, since this framing has no prefix.
    return std::unique_ptr<FrameOpener>(std::make_unique<LengthOpener>());
  }
  Result<std::unique_ptr<FrameSealer>> MakeSealer(std::span<std::byte>) override {
    return std::unique_ptr<FrameSealer>(std::make_unique<LengthSealer>());
  }
};

// Frame limits larger than the send buffer (which once made a write spin forever without writing)
// and small ones: every write arrives whole and in order.
TEST(FramedConn, WritesOfAnySizeArriveWhole) {
  // At 100 the 300,000 bytes need at least 3,000 frames; 65536 - 4 makes a frame of exactly 64 KiB
  // with its header; 1 MiB exceeds the whole payload.
  for (size_t max_payload : {size_t{100}, size_t{16 * 1024}, size_t{65536 - 4}, size_t{1} << 20}) {
    SCOPED_TRACE(max_payload);
    ferrox::testing::CoRunner run;
    run.Run([&]() -> Task<void> {
      auto [a, b] = net::deadline::Pipe(run.executor());
      // The reader's limit differs from the writer's only in the 1 MiB case, where it stays at
      // 65,532.
      LengthFramed writer(a, max_payload), reader(b, std::min(max_payload, size_t{65536 - 4}));
      const auto payload = test::RandomPayload(300'000, 7);
      std::vector<std::byte> got(payload.size());
      auto write = [&]() -> Task<Error> { co_return (co_await writer.Write(payload)).err; };
      auto read = [&]() -> Task<Error> { co_return (co_await net::ReadFull(reader, got)).err; };
      // Both sides run at once, so the reader can drain the pipe while the writer fills it. Errors
      // come back as values, not exceptions, so one side failing does not cancel the other; the
      // time limit bounds that wait.
      auto [werr, rerr] = co_await (write() && read());
      EXPECT_FALSE(werr) << werr.Message();
      EXPECT_FALSE(rerr) << rerr.Message();
      EXPECT_TRUE(got == payload);
    }(), std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace ferrox::common::frame
