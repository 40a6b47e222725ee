// AEZ (version 5): a wide-block enciphering scheme made into an AEAD by appending tag-length zero
// bytes before enciphering and checking them after deciphering. Keys of any length are brought
// to 48 bytes (BLAKE2b-384 unless they already are 48 bytes long); the tweakable block cipher is
// four or ten AES rounds under those 48 bytes. The "aez-384" method uses 48-byte keys, 12-byte
// nonces, 16-byte tags and its associated data as one string.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/frame/aead.hpp"
#include "transport/shadowsocks/shadowaead/block.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

class Aez {
 public:
  using Block = block::Block;
  using Strings = std::span<const std::span<const std::byte>>;

  // The 48 bytes a key of any length is brought to.
  static std::array<uint8_t, 48> Extract(std::span<const std::byte> key);

  explicit Aez(std::span<const std::byte> key);
  ~Aez();

  // The hash of the tweak vector ([tau_bits]_128, strings...).
  Block Hash(uint64_t tau_bits, Strings strings) const;
  // Fills `out` from the hash `delta` (the tag of an empty message).
  void Prf(const Block& delta, std::span<std::byte> out) const;

  // `out` gets in.size() + tau bytes; the strings are the nonce and the associated data.
  void Encrypt(Strings strings, size_t tau, std::span<const std::byte> in, std::span<std::byte> out) const;
  // `in` and `out` may be the same bytes; out gets in.size() - tau bytes. False when `in` is not
  // authentic (then `out` holds garbage).
  bool Decrypt(Strings strings, size_t tau, std::span<const std::byte> in, std::span<std::byte> out) const;

 private:
  // E with j >= 0: four rounds after adding the offset.
  Block E4(const Block& offset, const Block& x) const;
  // E with j = -1 and tweak i.
  Block E10(uint64_t i, const Block& x) const;
  // The offset of E^{j,i}, j >= 0.
  Block Offset(uint64_t j, uint64_t i) const;
  // Enciphers (decipher false) or deciphers `data` in place under the hash `delta`.
  void Encipher(const Block& delta, std::span<uint8_t> data, bool decipher) const;
  void Tiny(const Block& delta, std::span<uint8_t> data, bool decipher) const;
  void Core(const Block& delta, std::span<uint8_t> data, bool decipher) const;

  Block i_, j_, l_;
};

const common::frame::AeadMethod& Aez384Method();

}  // namespace ferrox::transport::shadowsocks::shadowaead
