// BLAKE3: the plain hash, the keyed hash and the key derivation mode, with output of any length.
// Debian ships no library for it; this is the straightforward portable form (one compression at a
// time, no SIMD), which is enough for key derivation and short authenticators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ferrox::common::frame {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The plain hash.
  Blake3();
  // The keyed hash (a 32-byte key).
  explicit Blake3(std::span<const std::byte, kKeySize> key);
  // The key derivation mode: `context` is the application's fixed context string; the key
  // material then goes in through Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data) { Update(std::as_bytes(std::span(data))); }
  // Writes out.size() bytes of output; a shorter output is a prefix of a longer one. The state is
  // left as it was, so more input may follow.
  void Finalize(std::span<std::byte> out) const;

 private:
  using Words = std::array<uint32_t, 8>;
  Blake3(const Words& key, uint32_t flags);
  void PushChunk(Words cv, uint64_t total_chunks);

  Words key_;
  uint32_t flags_;
  // The chunk being filled.
  Words chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<std::byte, 64> block_{};
  size_t block_len_ = 0;
  size_t blocks_done_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk count.
  std::array<Words, 54> stack_{};
  size_t stack_len_ = 0;
};

// One-call forms.
void Blake3Hash(std::span<const std::byte> data, std::span<std::byte> out);
void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out);

}  // namespace ferrox::common::frame
