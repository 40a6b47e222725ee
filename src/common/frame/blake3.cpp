/*
 * Hashes input of any length as a binary tree over 1024-byte chunks, each compressed in 64-byte
 * blocks. Update collects input in block_ and folds it into chunk_cv_ once more arrives; a
 * finished chunk goes to PushChunk, which keeps the roots of completed subtrees on stack_.
 * Finalize builds the last node from the current state without changing it, climbs the stack to
 * the root and expands that. The plain, keyed and derivation modes differ in their key words and
 * flags.
 */
#include "common/frame/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace ferrox::common::frame {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The first eight result words serve as the next chaining value; all sixteen are used when the
// root is expanded.
Words16 Compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], kIV[0], kIV[1], kIV[2], kIV[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 p;
      for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  // The lower half goes first: it needs s[i + 8] as the rounds left it, before cv is mixed in.
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 BlockWords(std::span<const std::byte, kBlockLen> block) {
  Words16 w;
  for (size_t i = 0; i < 16; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(block.data()) + 4 * i;
    w[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return w;
}

Words8 First8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The last compression of a node, kept open so that the root can be expanded to any length.
struct Node {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 ChainingValue() const { return First8(Compress(cv, block, counter, block_len, flags)); }
  void Root(std::span<std::byte> out) const {
    uint64_t n = 0;
    for (size_t off = 0; off < out.size(); off += kBlockLen, ++n) {
      // The output counter n replaces the node's own, so the blocks of output differ. For 100
      // bytes there are two compressions, giving 64 bytes at n = 0 and 36 at n = 1.
      const Words16 w = Compress(cv, block, n, block_len, flags | kRoot);
      const size_t take = std::min(kBlockLen, out.size() - off);
      for (size_t i = 0; i < take; ++i) out[off + i] = static_cast<std::byte>(w[i / 4] >> (8 * (i % 4)));
    }
  }
};

Words8 KeyWords(std::span<const std::byte, 32> key) {
  std::array<std::byte, kBlockLen> block{};
  std::copy(key.begin(), key.end(), block.begin());
  return First8(BlockWords(block));
}

// A parent starts from the mode's key words instead of a running chaining value, and its counter
// is 0 wherever it sits in the tree.
Node ParentNode(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {key, block, 0, kBlockLen, kParent | flags};
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(std::span<const std::byte, kKeySize> key) : Blake3(KeyWords(key), kKeyedHash) {}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

// Works in two passes: the context is hashed to 32 bytes, which become the key of the returned
// hasher. Different flags keep the two passes apart.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  std::array<std::byte, kKeySize> key;
  ctx.Finalize(key);
  return Blake3(KeyWords(key), kDeriveKeyMaterial);
}

void Blake3::PushChunk(Words cv, uint64_t total_chunks) {
  // Every completed pair of subtrees of equal size merges into their parent at once; what stays
  // on the stack mirrors the set bits of the chunk count.
  while ((total_chunks & 1) == 0) {
    // The popped entry holds earlier input, so it is the left child. Each trailing zero bit means
    // one merge: the fourth chunk (binary 100) joins the third, then the pair before them, leaving
    // one entry. The count must be at least 1, since 0 would not end the loop.
    cv = ParentNode(stack_[--stack_len_], cv, key_, flags_).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::Update(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (blocks_done_ * kBlockLen + block_len_ == kChunkLen) {
      // A full chunk: its last block is compressed only now that more input proved it is not the root.
      const Node node{chunk_cv_, BlockWords(block_), chunk_counter_, static_cast<uint32_t>(block_len_),
                      flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0)};
      PushChunk(node.ChainingValue(), chunk_counter_ + 1);
      ++chunk_counter_;
      chunk_cv_ = key_;
      blocks_done_ = 0;
      block_len_ = 0;
      block_.fill(std::byte{0});
    }
    // A full block waits for more input because the last block of a chunk needs kChunkEnd. Full
    // chunks were dealt with above, so a block compressed here is followed by another in the same
    // chunk.
    if (block_len_ == kBlockLen) {
      chunk_cv_ = First8(Compress(chunk_cv_, BlockWords(block_), chunk_counter_, kBlockLen,
                                  flags_ | (blocks_done_ == 0 ? kChunkStart : 0)));
      ++blocks_done_;
      block_len_ = 0;
      // A short last block is hashed with zeros after its input, so bytes left from the previous
      // block would change the result.
      block_.fill(std::byte{0});
    }
    const size_t take = std::min(kBlockLen - block_len_, data.size());
    std::memcpy(block_.data() + block_len_, data.data(), take);
    block_len_ += take;
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<std::byte> out) const {
  Node node{chunk_cv_, BlockWords(block_), chunk_counter_, static_cast<uint32_t>(block_len_),
            flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0)};
  // Goes from the newest, smallest subtree to the oldest. With six chunks pushed and a seventh
  // open, the stack holds subtrees of 4 and 2: the open chunk joins the 2 first, then the 4.
  for (size_t i = stack_len_; i > 0; --i) node = ParentNode(stack_[i - 1], node.ChainingValue(), key_, flags_);
  node.Root(out);
}

void Blake3Hash(std::span<const std::byte> data, std::span<std::byte> out) {
  Blake3 h;
  h.Update(data);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace ferrox::common::frame
