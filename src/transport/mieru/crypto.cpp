/*
 * Derives a user's time-bound keys, marks nonces with a hint of the user, and seals and opens data
 * through libsodium. The hashed password and a slot from SlotOf go into KeyFor, and CandidateKeys
 * repeats that for the neighbouring slots to tolerate clocks that disagree. Writing and checking
 * the hint share HintOf, so both sides compute it alike. Nothing is kept between calls: the caller
 * must see that a nonce is not used twice under one key, with Increment to step it.
 */
#include "transport/mieru/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>

namespace ferrox::transport::mieru {

namespace {

// Both peers must use the same count, or they derive different keys.
constexpr int kIterations = 64;

Hash Sha256Of(std::span<const std::byte> data) {
  Hash h;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(h.data()));
  return h;
}

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

Hash HashedPassword(std::string_view username, std::string_view password) {
  std::vector<std::byte> in(AsBytes(password).begin(), AsBytes(password).end());
  // The separator keeps different splits of the same letters apart: "ab" with "c" does not hash
  // like "a" with "bc".
  in.push_back(std::byte{0});
  in.insert(in.end(), AsBytes(username).begin(), AsBytes(username).end());
  return Sha256Of(in);
}

int64_t SlotOf(int64_t unix_ms) {
  const int64_t slot_ms = kSlotSeconds * 1000;
  int64_t floor = unix_ms / slot_ms * slot_ms;
  // Division truncates towards zero, so times before 1970 need one step down: -1 ms first gives 0,
  // then -120000.
  if (unix_ms % slot_ms < 0) floor -= slot_ms;
  // With 120-second slots, 59999 ms gives 0 and 60000 ms gives 120.
  return (unix_ms - floor >= slot_ms / 2 ? floor + slot_ms : floor) / 1000;
}

Key KeyFor(const Hash& hashed_password, int64_t slot) {
  std::array<std::byte, 8> be;
  for (int i = 0; i < 8; ++i) be[i] = std::byte(static_cast<uint64_t>(slot) >> (56 - 8 * i));
  const Hash salt = Sha256Of(be);
  Key key;
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed_password.data()), static_cast<int>(hashed_password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kIterations,
                    EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::array<Key, 3> CandidateKeys(const Hash& hashed_password, int64_t unix_ms) {
  // At 200 s the nearest slot is 240, so the keys are those of 120, 240 and 360, in that order.
  const int64_t slot = SlotOf(unix_ms);
  return {KeyFor(hashed_password, slot - kSlotSeconds), KeyFor(hashed_password, slot),
          KeyFor(hashed_password, slot + kSlotSeconds)};
}

namespace {

std::array<std::byte, 4> HintOf(std::string_view username, const Nonce& nonce) {
  std::vector<std::byte> in(AsBytes(username).begin(), AsBytes(username).end());
  // The hint's own bytes, 20..23, lie outside the hashed part, so a receiver can recompute it from
  // the finished nonce.
  in.insert(in.end(), nonce.begin(), nonce.begin() + 16);
  const Hash h = Sha256Of(in);
  return {h[0], h[1], h[2], h[3]};
}

}  // namespace

void ApplyUserHint(std::string_view username, Nonce& nonce) {
  const auto hint = HintOf(username, nonce);
  std::copy(hint.begin(), hint.end(), nonce.begin() + 20);
}

bool HintMatches(std::string_view username, const Nonce& nonce) {
  const auto hint = HintOf(username, nonce);
  return std::equal(hint.begin(), hint.end(), nonce.begin() + 20);
}

void Increment(Nonce& nonce) {
  // Runs from the last byte and goes on just while a byte wraps to zero: an ending of 00 ff
  // becomes 01 00.
  for (size_t i = nonce.size(); i-- > 0;) {
    nonce[i] = std::byte(std::to_integer<uint8_t>(nonce[i]) + 1);
    if (nonce[i] != std::byte{0}) return;
  }
}

void SealInto(const Key& key, const Nonce& nonce, std::span<const std::byte> plaintext, std::vector<std::byte>& out) {
  const size_t at = out.size();
  // May reallocate, so plaintext must not point into out, and the write pointer is taken only
  // afterwards.
  out.resize(at + plaintext.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + at), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
}

std::vector<std::byte> Seal(const Key& key, const Nonce& nonce, std::span<const std::byte> plaintext) {
  std::vector<std::byte> out;
  SealInto(key, nonce, plaintext, out);
  return out;
}

std::optional<std::vector<std::byte>> Open(const Key& key, const Nonce& nonce, std::span<const std::byte> sealed) {
  // Keeps the subtraction below from wrapping. Exactly kTagSize bytes is a sealed empty text and
  // opens to an empty vector.
  if (sealed.size() < kTagSize) return std::nullopt;
  std::vector<std::byte> out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0,
          reinterpret_cast<const unsigned char*>(nonce.data()), reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ferrox::transport::mieru
