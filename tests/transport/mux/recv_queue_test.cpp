// A stream's receive queue: copied pieces and slices lent from a read chunk, taken in order.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/mux/recv_queue.hpp"

namespace ferrox::transport::mux {
namespace {

// Appends follow `plan` (size, lent from the chunk or copied), then reads take `take` bytes at a
// time; what comes out must be what went in, and a lent chunk is never written to.
struct QueueCase {
  const char* name;
  std::vector<std::pair<size_t, bool>> plan;
  size_t take;
};

TEST(MuxRecvQueue, CopiedAndLentPiecesComeOutInOrder) {
  const QueueCase cases[] = {
      {"copies only", {{100, false}, {70000, false}, {5, false}}, 4096},
      {"slices only", {{20000, true}, {30000, true}}, 7000},
      {"copy after a slice stays out of the chunk", {{20000, true}, {10, false}, {300, false}, {20000, true}}, 1},
      {"slice after a copy with room left", {{10, false}, {40000, true}, {10, false}}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (auto [n, lent] : c.plan) total += n;
    std::vector<std::byte> source(total);
    for (size_t i = 0; i < total; ++i) source[i] = static_cast<std::byte>(i * 131 + i / 251);
    std::shared_ptr<std::byte[]> chunk(new std::byte[total]);
    std::memcpy(chunk.get(), source.data(), total);

    RecvQueue q;
    size_t at = 0;
    for (auto [n, lent] : c.plan) {
      if (lent) {
        q.AppendShared(chunk, std::span<const std::byte>(chunk.get() + at, n));
      } else {
        q.Append(std::span(source).subspan(at, n));
      }
      at += n;
    }
    EXPECT_EQ(q.Size(), total);
    std::vector<std::byte> out(total);
    for (size_t got = 0; got < total;) {
      const size_t n = q.Take(std::span(out).subspan(got, std::min(c.take, total - got)));
      ASSERT_GT(n, 0u);
      got += n;
    }
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(out, source);
    EXPECT_EQ(std::memcmp(chunk.get(), source.data(), total), 0) << "the lent chunk was written to";
    EXPECT_EQ(chunk.use_count(), 1) << "a slice taken in full still holds its chunk";
  }
}

TEST(MuxRecvQueue, ClearGivesLentChunksBack) {
  std::shared_ptr<std::byte[]> chunk(new std::byte[65536]);
  RecvQueue q;
  q.AppendShared(chunk, std::span<const std::byte>(chunk.get(), 30000));
  q.Append(std::vector<std::byte>(10));
  q.AppendShared(chunk, std::span<const std::byte>(chunk.get() + 30000, 30000));
  EXPECT_EQ(chunk.use_count(), 3);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(chunk.use_count(), 1);
}

}  // namespace
}  // namespace ferrox::transport::mux
