/*
 * Checks a key's length, pairs the key with an AEAD method and returns a shared cipher object that
 * derives a fresh subkey per salt. Each public constructor function reaches its method in one of
 * three ways: by name through Make, by reference through Fixed, or directly for Ascon. PskCipher
 * holds the key and a pointer to the method, and nothing in it changes after construction. The
 * AEAD itself is built only when a salt arrives, in Subkeyed.
 */
#include "transport/shadowsocks/shadowaead/cipher.hpp"

#include <algorithm>
#include <string_view>

#include "common/frame/ascon.hpp"
#include "transport/shadowsocks/shadowaead/aegis.hpp"
#include "transport/shadowsocks/shadowaead/aez.hpp"
#include "transport/shadowsocks/shadowaead/deoxys.hpp"
#include "transport/shadowsocks/shadowaead/lea.hpp"
#include "transport/shadowsocks/shadowaead/rabbit.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;

// A string_view rather than a char array, so the bytes given to HKDF are the 9 characters without
// a terminating zero. Both peers must feed in the same bytes or their subkeys differ.
constexpr std::string_view kSubkeyInfo = "ss-subkey";

class PskCipher final : public Cipher {
 public:
  // Copies the key but keeps only the address of the method, which must therefore outlive the
  // cipher.
  PskCipher(std::span<const std::byte> psk, const frame::AeadMethod* method)
      : psk_(psk.begin(), psk.end()), method_(method) {}

  Result<frame::AeadPtr> Decrypter(std::span<const std::byte> salt) const override { return Subkeyed(salt); }
  Result<frame::AeadPtr> Encrypter(std::span<const std::byte> salt) const override { return Subkeyed(salt); }
  size_t KeySize() const override { return psk_.size(); }
  // The salt is as long as the key but at least 16 bytes: a 16-byte key gives 16, a 32-byte key 32
  // and a 48-byte key 48.
  size_t SaltSize() const override { return std::max<size_t>(16, psk_.size()); }

 private:
  // Serves both directions, so equal salts give equal subkeys and the two ends of a stream agree.
  // The subkey has the length of the key, which must fit the 64-byte buffer; the size checks
  // before construction keep to that. A failed derivation is returned before any AEAD is made.
  Result<frame::AeadPtr> Subkeyed(std::span<const std::byte> salt) const {
    std::byte subkey[64];
    std::span<std::byte> out(subkey, psk_.size());
    if (Error err = frame::Hkdf("SHA1", psk_, salt, std::as_bytes(std::span(kSubkeyInfo)), out)) return err;
    return method_->make(out);
  }

  std::vector<std::byte> psk_;
  const frame::AeadMethod* method_;
};

// Does no length check, so callers check first. The looked-up method is dereferenced only later,
// in Subkeyed, so the name must be one that FindAead resolves.
Result<CipherPtr> Make(std::string_view primitive, std::span<const std::byte> key) {
  return CipherPtr(std::make_shared<PskCipher>(key, frame::FindAead(primitive)));
}
bool AesKey(size_t n) { return n == 16 || n == 24 || n == 32; }
Error AesKeyError(size_t n) { return Error::Format("aes: invalid key size {}", n); }
// Call only after AesKey has accepted n, since any length other than 16 or 24 selects the last
// name.
const char* Aes(const char* gcm16, const char* gcm24, const char* gcm32, size_t n) {
  return n == 16 ? gcm16 : n == 24 ? gcm24 : gcm32;
}

// Takes the required length from the method itself, so the check and the error text cannot
// disagree.
Result<CipherPtr> Fixed(const frame::AeadMethod& method, std::span<const std::byte> key) {
  if (key.size() != method.key_size) return KeySizeError(method.key_size);
  return CipherPtr(std::make_shared<PskCipher>(key, &method));
}

}  // namespace

Error KeySizeError(size_t need) { return Error::Format("key size error: need {} bytes", need); }

Result<CipherPtr> AESGCM(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return AesKeyError(key.size());
  return Make(Aes("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", key.size()), key);
}
Result<CipherPtr> AESCCM(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return AesKeyError(key.size());
  return Make(Aes("aes-128-ccm", "aes-192-ccm", "aes-256-ccm", key.size()), key);
}
// AesKey is not used here because it would let 24 bytes through, and the choice below would then
// name the 256-bit method for them.
Result<CipherPtr> AESGCMSIV(std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 32) return AesKeyError(key.size());
  return Make(key.size() == 16 ? "aes-128-gcm-siv" : "aes-256-gcm-siv", key);
}
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make("chacha20-poly1305", key);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make("xchacha20-poly1305", key);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make("chacha8-poly1305", key);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> key) { return XChacha20Poly1305(key); }

// The Ascon methods are referenced directly instead of being looked up by name.
Result<CipherPtr> Ascon128(std::span<const std::byte> key) {
  if (key.size() != 16) return KeySizeError(16);
  return CipherPtr(std::make_shared<PskCipher>(key, &frame::Ascon128Method()));
}
Result<CipherPtr> Ascon128a(std::span<const std::byte> key) {
  if (key.size() != 16) return KeySizeError(16);
  return CipherPtr(std::make_shared<PskCipher>(key, &frame::Ascon128aMethod()));
}

// From here on a wrong length is reported with the method's own size: a 32-byte key given to
// Aez384 yields "key size error: need 48 bytes".
Result<CipherPtr> Aegis128L(std::span<const std::byte> key) { return Fixed(Aegis128LMethod(), key); }
Result<CipherPtr> Aegis256(std::span<const std::byte> key) { return Fixed(Aegis256Method(), key); }
Result<CipherPtr> Lea128Gcm(std::span<const std::byte> key) { return Fixed(Lea128GcmMethod(), key); }
Result<CipherPtr> Lea192Gcm(std::span<const std::byte> key) { return Fixed(Lea192GcmMethod(), key); }
Result<CipherPtr> Lea256Gcm(std::span<const std::byte> key) { return Fixed(Lea256GcmMethod(), key); }
Result<CipherPtr> Rabbit128Poly1305(std::span<const std::byte> key) { return Fixed(Rabbit128Poly1305Method(), key); }
Result<CipherPtr> DeoxysII256(std::span<const std::byte> key) { return Fixed(DeoxysII256Method(), key); }
Result<CipherPtr> Aez384(std::span<const std::byte> key) { return Fixed(Aez384Method(), key); }

}  // namespace ferrox::transport::shadowsocks::shadowaead
