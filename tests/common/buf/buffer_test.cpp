/*
 * Checks the buffer's cursor arithmetic, its errors at full capacity and who owns the storage. The
 * payload lies between a start and an end position in one block, and the room held back at front
 * and rear lets later layers add a header or trailer without moving the data.
 */
#include <gtest/gtest.h>

#include "common/buf/buffer.hpp"

namespace ferrox::common::buf {
namespace {

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Buffer, HeadroomAroundThePayload) {
  Buffer b = Buffer::NewWithHeadroom(10, 100, 20);
  EXPECT_EQ(b.Start(), 10u);
  EXPECT_EQ(b.FrontHeadroom(), 10u);
  EXPECT_EQ(b.RearHeadroom(), 20u);
  EXPECT_EQ(b.FreeLen(), 100u);
  EXPECT_EQ(b.RawCap(), 130u);

  // Filling stops at the held-back rear.
  std::string payload(120, 'p');
  // Of the 120 bytes only the 100 free ones are written, and the short count comes with the error.
  IoResult r = b.WriteString(payload);
  EXPECT_EQ(r.n, 100u);
  EXPECT_TRUE(r.err.Is(ErrShortBuffer()));
  EXPECT_TRUE(b.IsFull());

  // A layer frames the data in place.
  auto header = b.ExtendHeader(4);
  std::memcpy(header.data(), "HDR:", 4);
  // Releases the 20 bytes held back at the rear. Without this the full buffer would have no room
  // for the 8-byte trailer.
  b.OverCap(20);
  EXPECT_FALSE(b.WriteString(":TRAILER").err);
  EXPECT_EQ(b.View(), "HDR:" + std::string(100, 'p') + ":TRAILER");
  EXPECT_EQ(b.Start(), 6u);
}

TEST(Buffer, CursorOperations) {
  Buffer b = Buffer::NewSize(64);
  EXPECT_FALSE(b.WriteString("hello, world").err);
  // Advance drops the 7 bytes of "hello, " from the front, while Truncate counts the bytes to
  // keep.
  b.Advance(7);
  EXPECT_EQ(b.View(), "world");
  b.Truncate(3);
  EXPECT_EQ(b.View(), "wor");
  std::byte out[2];
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_EQ(b.View(), "r");
  auto tail = b.Extend(2);
  std::memcpy(tail.data(), "ld", 2);
  EXPECT_EQ(b.View(), "rld");
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.FreeLen(), 64u);
  EXPECT_FALSE(b.WriteByte('x'));
  // Commit counts 3 bytes of the storage as written without copying any, so the length goes from 1
  // to 4.
  b.Commit(3);
  EXPECT_EQ(b.Len(), 4u);

  Buffer full = Buffer::NewSize(1);
  EXPECT_FALSE(full.WriteByte('a'));
  EXPECT_TRUE(full.WriteByte('b').Is(ErrShortBuffer()));
}

TEST(Buffer, BorrowedStorageAndMoves) {
  std::string text = "borrowed";
  std::span<std::byte> bytes(reinterpret_cast<std::byte*>(text.data()), text.size());
  Buffer as = Buffer::As(bytes);
  EXPECT_FALSE(as.Managed());
  EXPECT_EQ(as.View(), "borrowed");
  // The clone has its own storage, so it keeps its contents after the original lets go.
  Buffer copy = as.Clone();
  as.Release();  // forgets, frees nothing
  EXPECT_EQ(text, "borrowed");
  EXPECT_TRUE(copy.Managed());
  EXPECT_EQ(copy.View(), "borrowed");

  // As starts full with the borrowed bytes; With starts empty over the same 8 bytes, and writes
  // land in text.
  Buffer with = Buffer::With(bytes);
  EXPECT_TRUE(with.IsEmpty());
  EXPECT_EQ(with.Cap(), 8u);
  EXPECT_FALSE(with.Write(B("BORROWED")).err);
  EXPECT_EQ(text, "BORROWED");

  Buffer moved = std::move(copy);
  EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): moved-from is null by contract
  EXPECT_EQ(moved.View(), "borrowed");

  std::vector<Buffer> many;
  many.push_back(Buffer::NewSize(100));
  many.push_back(Buffer::NewSize(70000));  // beyond the classes: freed, not pooled
  ReleaseMulti(many);
  EXPECT_TRUE(many[1].IsNull());
}

TEST(BufferDeathTest, MustRefusesErrors) {
  Must(Error{}, Error{});
  EXPECT_DEATH(Must(Error{}, ErrShortBuffer()), "short buffer");
}

}  // namespace
}  // namespace ferrox::common::buf
