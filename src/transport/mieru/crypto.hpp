// The keys, nonces and sealing of the mieru protocol: one key per user and 2-minute time slot,
// XChaCha20-Poly1305 without associated data, and 24-byte nonces that count up as big-endian
// integers on a stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ferrox::transport::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr int64_t kSlotSeconds = 120;

using Key = std::array<std::byte, kKeySize>;
using Nonce = std::array<std::byte, kNonceSize>;
using Hash = std::array<std::byte, 32>;

// SHA-256(password || 0x00 || username).
Hash HashedPassword(std::string_view username, std::string_view password);
// `unix_ms` rounded to the nearest slot (in seconds); an exact half rounds up.
int64_t SlotOf(int64_t unix_ms);
// PBKDF2-HMAC-SHA256 of the hashed password, salted with SHA-256 of the slot's 8 big-endian bytes.
Key KeyFor(const Hash& hashed_password, int64_t slot);
// The keys a receiver tries at `unix_ms`: the slot before, the current one, the one after.
std::array<Key, 3> CandidateKeys(const Hash& hashed_password, int64_t unix_ms);

// Writes the user hint into bytes 20..23: SHA-256(username || nonce[0..16))[0..4).
void ApplyUserHint(std::string_view username, Nonce& nonce);
bool HintMatches(std::string_view username, const Nonce& nonce);
// Adds one to the nonce read as a big-endian integer, wrapping.
void Increment(Nonce& nonce);

// ciphertext || tag.
std::vector<std::byte> Seal(const Key& key, const Nonce& nonce, std::span<const std::byte> plaintext);
void SealInto(const Key& key, const Nonce& nonce, std::span<const std::byte> plaintext, std::vector<std::byte>& out);
// nullopt when it does not authenticate.
std::optional<std::vector<std::byte>> Open(const Key& key, const Nonce& nonce, std::span<const std::byte> sealed);

}  // namespace ferrox::transport::mieru
