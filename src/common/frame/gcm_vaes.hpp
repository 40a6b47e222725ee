// AES-GCM (AES-128 and AES-256, 12-byte nonce, 16-byte tag) over the wide AES and carry-less
// multiply instructions of AVX-512 processors (VAES, VPCLMULQDQ): counter mode runs sixteen
// blocks a loop through four 512-bit registers, and GHASH multiplies those sixteen blocks by the
// powers H^16 … H^1 and reduces once. The Debian libraries use neither for GCM; on a processor of
// the Zen 4 class this seals a TLS record a little over twice as fast as libgcrypt does.
//
// Only for processors that have the instructions and systems that save the 512-bit registers:
// callers ask Usable() (checked once) and keep their other back end everywhere else. The code is
// built with function-level target attributes, so the rest of the build needs no new flags.
// Timing depends only on the lengths, as the hardware instructions' own does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrox::common::frame {

class GcmVaes {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // One stretch of a message: `size` bytes from `in` to `out`, which is `in` itself or does not
  // overlap it.
  struct Piece {
    const void* in = nullptr;
    void* out = nullptr;
    size_t size = 0;
  };

  // Whether this processor and system can run it; the answer is worked out on the first call.
  static bool Usable();

  // Keys an instance with a 16- or 32-byte AES key. Only where Usable().
  explicit GcmVaes(std::span<const std::byte> key);
  ~GcmVaes();
  GcmVaes(const GcmVaes&) = delete;
  GcmVaes& operator=(const GcmVaes&) = delete;

  // Encrypts the message made of `first` then `second` (either may be empty) and writes the tag
  // to `tag` (kTagSize bytes). `nonce` is kNonceSize bytes.
  void Seal(const void* nonce, std::span<const std::byte> aad, Piece first, Piece second, void* tag) const;
  // Decrypts the message made of `first` then `second` and checks `tag` in constant time; false
  // when it does not match, and the output then holds garbage (the decrypted bytes).
  bool Open(const void* nonce, std::span<const std::byte> aad, Piece first, Piece second, const void* tag) const;

  void Seal(const void* nonce, std::span<const std::byte> aad, Piece text, void* tag) const {
    Seal(nonce, aad, text, {}, tag);
  }
  bool Open(const void* nonce, std::span<const std::byte> aad, Piece text, const void* tag) const {
    return Open(nonce, aad, text, {}, tag);
  }

 private:
  alignas(64) uint8_t round_keys_[15][16];
  // H^16 … H^1 in the byte-reflected form GHASH multiplies in, then zeros: a tail of k blocks
  // loads its powers from entry 16 - k on, and its last register may reach three entries past.
  alignas(64) uint8_t powers_[20][16];
  int rounds_;
};

}  // namespace ferrox::common::frame
