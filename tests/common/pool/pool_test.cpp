#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/buf/buffer.hpp"
#include "common/pool/allocator.hpp"
#include "common/pool/byte_buffer.hpp"
#include "common/pool/pool_counter.hpp"
#include "common/pool/trim.hpp"

#if defined(FERROX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace ferrox::common::pool {
namespace {

TEST(Allocator, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
  };
  const Case cases[] = {{1, 64},         {63, 64},       {64, 64},       {65, 128},       {100, 128},
                        {1000, 1024},    {1024, 1024},   {1025, 2048},   {17408, 32768},  {32768, 32768},
                        {65535, 65536},  {65536, 65536}, {65537, 65537}, {200000, 200000}};
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    Slice s = alloc->Get(c.size);
    EXPECT_EQ(s.len, static_cast<size_t>(c.size));
    EXPECT_EQ(s.cap, c.cap) << c.size;
    std::memset(s.data, 0xab, s.cap);  // the whole capacity is the caller's
    EXPECT_FALSE(alloc->Put(s)) << c.size;
  }
  Slice empty = alloc->Get(0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.cap, 0u);
  EXPECT_FALSE(alloc->Put(empty));
}

// The periodic trim frees the pool's memory only when nothing got or put an array since it last
// looked.
TEST(Allocator, TrimsOnlyAnIdlePool) {
  (void)TrimIdle();  // whatever came before
  EXPECT_TRUE(TrimIdle());
  Slice s = Get(100);
  EXPECT_FALSE(TrimIdle());
  EXPECT_TRUE(TrimIdle());
  EXPECT_FALSE(Put(s));
  EXPECT_FALSE(TrimIdle());
  EXPECT_TRUE(TrimIdle());
}

TEST(Allocator, PutJudgesByCapacity) {
  auto alloc = NewAllocator();
  EXPECT_EQ(alloc->Put({new std::byte[100], 100, 100}).Message(), "allocator Put() incorrect buffer size");
  EXPECT_FALSE(alloc->Put({new std::byte[32], 32, 32}));
  EXPECT_FALSE(alloc->Put({new std::byte[131072], 10, 131072}));

  // A shortened slice still goes back to its class, and comes out again with its old bytes.
  Slice s = alloc->Get(1000);
  std::memset(s.data, 0x5a, s.cap);
  std::byte* array = s.data;
  s.len = 10;
  EXPECT_FALSE(alloc->Put(s));
  Slice again = alloc->Get(1024);
  EXPECT_EQ(again.data, array);
  EXPECT_EQ(again.data[1023], std::byte{0x5a});
  EXPECT_FALSE(alloc->Put(again));
}

TEST(Allocator, DefaultPoolReusesAcrossThreads) {
  // Arrays taken on one thread and returned on others, while those threads come and go.
  std::vector<Slice> taken;
  for (int i = 0; i < 64; ++i) taken.push_back(Get(16384));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = t; i < 64; i += 4) EXPECT_FALSE(Put(taken[i]));
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(Put(Get(100 + i * 600)));
    });
  }
  for (auto& th : threads) th.join();
  Slice s = Get(16384);
  EXPECT_EQ(s.cap, 16384u);
  EXPECT_FALSE(Put(s));
}

#if defined(FERROX_ASAN)
TEST(Allocator, HeldArraysArePoisoned) {
  Slice s = Get(4096);
  std::byte* p = s.data;
  EXPECT_FALSE(__asan_address_is_poisoned(p + 4095));
  EXPECT_FALSE(Put(s));
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 4095));
  Slice again = Get(4096);
  EXPECT_FALSE(__asan_address_is_poisoned(again.data + 4095));
  EXPECT_FALSE(Put(again));
}
#endif

TEST(AllocatorDeathTest, NegativeSizeIsAFault) {
  EXPECT_DEATH((void)Get(-1), "alloc.Get: len out of range");
}

TEST(ByteBufferPool, ComesBackEmpty) {
  ByteBuffer* first = nullptr;
  {
    BufferPtr b = GetBuffer();
    b->WriteString("hello");
    b->WriteByte('!');
    EXPECT_EQ(b->View(), "hello!");
    std::byte two[2];
    EXPECT_EQ(b->Read(two), 2u);
    EXPECT_EQ(b->View(), "llo!");
    first = b.get();
  }
  BufferPtr again = GetBuffer();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->Len(), 0u);
  PutBuffer(std::move(again));
}

TEST(PacketBuffer, ReleaseReturnsItsArrayToTheClass) {
  buf::Buffer b = buf::NewPacket();
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.End(), 0u);
  EXPECT_TRUE(b.Managed());
  std::byte* array = b.Range(0, 0).data();
  b.Release();
  EXPECT_TRUE(b.IsNull());
  Slice s = Get(16384);
  EXPECT_EQ(s.data, array);
  EXPECT_FALSE(Put(s));
}

TEST(Allocator, ScopedFrontSeesEveryArrayAndStepsAside) {
  std::byte* array = nullptr;
  {
    testing::PoolCounter outer;
    {
      testing::PoolCounter inner;  // scopes nest: the inner one forwards to the outer one
      buf::PooledBuffer b = buf::PooledBuffer::Get(1000);
      array = b.data();
      EXPECT_EQ(inner.Gets(), 1);
      EXPECT_EQ(inner.Puts(), 0);
      b.reset();
      EXPECT_EQ(inner.Puts(), 1);
    }
    EXPECT_EQ(outer.Gets(), 1);
    EXPECT_EQ(outer.Puts(), 1);
    (void)buf::PooledBuffer::Get(0);  // the empty slice is no array
    EXPECT_EQ(outer.Gets(), 1);
  }
  // The fronts only forwarded: the process pool hands out the array it was given through them.
  Slice s = Get(1024);
  EXPECT_EQ(s.data, array);
  EXPECT_FALSE(Put(s));
}

}  // namespace
}  // namespace ferrox::common::pool
