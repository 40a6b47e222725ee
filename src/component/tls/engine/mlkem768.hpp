// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation, with the derandomised
// forms the standard's test vectors use. The hybrid X25519MLKEM768 key share is built on it.
//
// The same code runs Kyber-768 of the third submission round, which older hybrid key shares
// (X25519Kyber768Draft00) use: its key generation hashes d alone, its encapsulation hashes the
// random message first, and both derive the shared secret with SHAKE256 over the pre-key and
// the hash of the ciphertext (over z and that hash on rejection).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrox::component::tls::engine::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

enum class Variant { kMlKem, kKyberRound3 };

struct KeyPair {
  std::vector<uint8_t> encapsulation_key;  // 1184 bytes
  std::vector<uint8_t> decapsulation_key;  // 2400 bytes
};
struct Encapsulation {
  std::vector<uint8_t> ciphertext;  // 1088 bytes
  std::array<uint8_t, kSharedSecretSize> shared_secret{};
};

// From the seeds d and z (ML-KEM.KeyGen_internal).
KeyPair GenerateKey(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, Variant v = Variant::kMlKem);
KeyPair GenerateKey(Variant v = Variant::kMlKem);
// From the message m (ML-KEM.Encaps_internal); false for an encapsulation key that fails the
// standard's modulus check.
// For Kyber, m is the random input that the message is hashed from.
bool Encapsulate(std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, 32> m, Encapsulation& out,
                 Variant v = Variant::kMlKem);
bool Encapsulate(std::span<const uint8_t> encapsulation_key, Encapsulation& out, Variant v = Variant::kMlKem);
// The shared secret; a ciphertext that does not decrypt gives the implicit-rejection secret.
// False only for inputs of the wrong size.
bool Decapsulate(std::span<const uint8_t> decapsulation_key, std::span<const uint8_t> ciphertext,
                 std::array<uint8_t, kSharedSecretSize>& shared_secret, Variant v = Variant::kMlKem);

}  // namespace ferrox::component::tls::engine::mlkem768
