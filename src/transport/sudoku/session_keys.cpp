/*
 * Derives keys with SHA-256, HMAC and X25519, and settles which table a connection uses after the
 * client hello. Both key schedules end in Expand, once per direction with a different label, so
 * one secret yields two unrelated keys. Client and server must feed in identical bytes in the same
 * order, since a difference shows up only as keys that do not match. The functions keep no state
 * between calls.
 */
#include "transport/sudoku/session_keys.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <optional>

#include "base/text.hpp"
#include "common/frame/aead.hpp"

namespace ferrox::transport::sudoku {
namespace {

// HKDF info strings; each pair's two labels differ.
constexpr std::string_view kPSKc2s = "sudoku-psk-c2s", kPSKs2c = "sudoku-psk-s2c";
constexpr std::string_view kSessionC2S = "sudoku-session-c2s", kSessionS2C = "sudoku-session-s2c";
// The labels are HMAC input, so changing one changes the derived keys. These asserts catch a
// change of length, not of letters.
static_assert(kPSKc2s.size() == 14 && kPSKs2c.size() == 14);
static_assert(kSessionC2S.size() == 18 && kSessionS2C.size() == 18);

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }


// HKDF-Expand for one block: T(1) = HMAC(prk, info | 0x01).
BaseKey Expand(std::span<const uint8_t> prk, std::string_view info) {
  // One HMAC-SHA256 block is 32 bytes, exactly a BaseKey, so the counter byte never goes past 1.
  std::vector<uint8_t> msg(info.begin(), info.end());
  msg.push_back(1);
  return Hmac(prk, msg);
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  // With no ignore set and no end pointer, sodium fails on a character that is not a hex digit, so
  // partly valid text is never half decoded.
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, nullptr, nullptr) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  key = TrimSpace(key);
  if (key.empty()) return out;
  auto raw = DecodeHex(key);
  // "abcd" is hashed as the two bytes AB CD, and "ABCD" gives the same result; "abcde" has odd
  // length and is hashed as five characters.
  const auto digest = raw ? Sha256(*raw) : Sha256(Bytes(key));
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// The seed's digest serves directly as the expand key, with no extract step, so equal seeds always
// give equal bases.
DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  const auto k = Sha256(Bytes(seed));
  return {Expand(k, kPSKc2s), Expand(k, kPSKs2c)};
}

Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       std::span<const uint8_t, 16> nonce) {
  const auto salt = Sha256(Bytes(seed));
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  // This is the HKDF extract step: the seed's digest is the salt, and the secret followed by the
  // nonce is the input. A 32-byte secret makes 48 bytes of input.
  const auto prk = Hmac(salt, ikm);
  return DirectionalBases{Expand(prk, kSessionC2S), Expand(prk, kSessionS2C)};
}

X25519KeyPair GenerateX25519() {
  X25519KeyPair kp;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(kp.priv)));
  // Sodium clamps the scalar itself, so plain random bytes serve as the private key.
  crypto_scalarmult_base(kp.pub.data(), kp.priv.data());
  return kp;
}

Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>& priv,
                                                   std::span<const uint8_t> peer_pub) {
  // The curve function takes a bare pointer and reads 32 bytes, so the size has to be checked
  // first.
  if (peer_pub.size() != 32) {
    return Error::Wrap("parse peer pub", Error::Format("x25519 public key must be 32 bytes, got {}", peer_pub.size()));
  }
  std::array<uint8_t, 32> out{};
  if (crypto_scalarmult(out.data(), priv.data(), peer_pub.data()) != 0) {
    return Error::Wrap("ecdh", Error::New("x25519 shared secret is all zero"));
  }
  return out;
}

Result<obfs::sudoku::TablePtr> ResolveClientHelloTable(const obfs::sudoku::TablePtr& probed,
                                                       std::span<const obfs::sudoku::TablePtr> candidates,
                                                       const KIPClientHello& hello) {
  if (!probed) return Error::New("nil selected table");
  // A hint equal to the probed table's is settled here, even with an empty candidate list.
  if (!hello.has_table_hint || hello.table_hint == probed->Hint()) return probed;
  if (candidates.empty()) return Error::New("no table candidates");
  for (const auto& c : candidates) {
    // The first candidate with the hinted value decides, by being returned or refused; later ones
    // with the same hint are not tried.
    if (!c || c->Hint() != hello.table_hint) continue;
    if (c == probed || (c->is_ascii && probed->is_ascii)) return c;
    return Error::Format("table hint {} mismatches probed uplink table", hello.table_hint);
  }
  return Error::Format("unknown table hint: {}", hello.table_hint);
}

}  // namespace ferrox::transport::sudoku
