// The in-memory half pipe: writes complete only when the peer read them all, each direction
// closes on its own, and deadlines fail and release waiting operations.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/errors.hpp"
#include "support/co_run.hpp"
#include "transport/sudoku/obfs/httpmask/half_pipe.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
namespace net = common::net;

TEST(SudokuHalfPipe, Directions) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = NewHalfPipe(co_await asio::this_coro::executor);
    EXPECT_EQ(a->LocalAddr().String(), "pipe");

    // Ten bytes through a four-byte buffer: three reads, and the write returns after the last.
    std::vector<size_t> reads;
    auto reader = [&, b = b]() -> Task<void> {
      std::array<std::byte, 4> buf;
      size_t total = 0;
      while (total < 10) {
        IoResult r = co_await b->Read(buf);
        if (r.err) break;
        reads.push_back(r.n);
        total += r.n;
      }
    };
    IoResult w = co_await (a->Write(std::string_view("0123456789")) && reader());
    EXPECT_EQ(w.n, 10u);
    EXPECT_EQ(reads, (std::vector<size_t>{4, 4, 2}));

    // An empty write is one empty block for one read.
    std::array<std::byte, 4> buf;
    auto [empty_w, empty_r] = co_await (a->Write(std::span<const std::byte>()) && b->Read(buf));
    EXPECT_FALSE(empty_w.err);
    EXPECT_EQ(empty_r.n, 0u);
    EXPECT_FALSE(empty_r.err);

    // a stops writing: b's reads end, b still writes to a.
    EXPECT_FALSE(a->CloseWrite());
    EXPECT_TRUE((co_await b->Read(buf)).err.IsEOF());
    EXPECT_TRUE((co_await a->Write(std::string_view("x"))).err.Is(net::ErrClosedPipe()));
    auto [back_w, back_r] = co_await (b->Write(std::string_view("ok")) && a->Read(buf));
    EXPECT_EQ(back_r.n, 2u);

    // a stops reading: b's writes fail.
    a->CloseRead();
    EXPECT_TRUE((co_await b->Write(std::string_view("x"))).err.Is(net::ErrClosedPipe()));
    EXPECT_TRUE((co_await a->Read(buf)).err.Is(net::ErrClosedPipe()));
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(a->Close());
  }());
}

TEST(SudokuHalfPipe, Deadlines) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = NewHalfPipe(co_await asio::this_coro::executor);
    std::array<std::byte, 4> buf;
    b->SetReadDeadline(Deadline::After(-std::chrono::seconds(1)));
    EXPECT_TRUE((co_await b->Read(buf)).err.IsTimeout());
    // Cleared, the next read waits again and takes the write.
    b->SetReadDeadline(net::kNoDeadline);
    auto [w, r] = co_await (a->Write(std::string_view("hi")) && b->Read(buf));
    EXPECT_EQ(r.n, 2u);
    // A write deadline releases a writer nobody reads from.
    a->SetWriteDeadline(net::DeadlineAfter(std::chrono::milliseconds(20)));
    IoResult late = co_await a->Write(std::string_view("nobody"));
    EXPECT_TRUE(late.err.IsTimeout());
    EXPECT_EQ(late.n, 0u);
  }());
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::httpmask
