/*
 * Turns a Shadowsocks method name and a key or password into a cipher, and wraps connections with
 * it. PickCipher tries the 2022 methods, then the pass-through, then resolves aliases and searches
 * the AEAD table before the stream table. A matching row sets the key size, KeyFor supplies a key
 * of that size, and the row's factory builds the method. The resulting cipher keeps method and
 * key, and passes the method to the stream and packet wrappers it creates.
 */
#include "transport/shadowsocks/core/cipher.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <openssl/evp.h>

#include "base/text.hpp"
#include "transport/shadowsocks/shadowaead/conn.hpp"
#include "transport/shadowsocks/shadowaead2022/cipher.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"

namespace ferrox::transport::shadowsocks::core {
namespace {

namespace net = common::net;

// The factory receives nothing but the key, so where one serves several rows, as AESGCM does for
// 16, 24 and 32 bytes, only the key length can tell them apart. KeyFor therefore checks key_size
// before make is called.
template <typename Method>
struct Row {
  std::string_view name;
  size_t key_size;
  Result<Method> (*make)(std::span<const std::byte> key);
};

// The AES-GCM-SIV rows serve the inbound and outbound methods of that name; the others are the
// classic table.
constexpr Row<shadowaead::CipherPtr> kAeadTable[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
    {"AEAD_AES_128_GCM_SIV", 16, shadowaead::AESGCMSIV},
    {"AEAD_AES_256_GCM_SIV", 32, shadowaead::AESGCMSIV},
    {"ASCON128", 16, shadowaead::Ascon128},
    {"ASCON128A", 16, shadowaead::Ascon128a},
    {"RABBIT128-POLY1305", 16, shadowaead::Rabbit128Poly1305},
    {"AEGIS-128L", 16, shadowaead::Aegis128L},
    {"AEGIS-256", 32, shadowaead::Aegis256},
    {"LEA-128-GCM", 16, shadowaead::Lea128Gcm},
    {"LEA-192-GCM", 24, shadowaead::Lea192Gcm},
    {"LEA-256-GCM", 32, shadowaead::Lea256Gcm},
    {"DEOXYS-II-256-128", 32, shadowaead::DeoxysII256},
    {"AEZ-384", 48, shadowaead::Aez384},
};

constexpr Row<shadowstream::CipherPtr> kStreamTable[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

// The left column must be upper case, because it is compared with an upper-cased name, and the
// right one must match a table row exactly. No right-hand name is itself an alias, so one pass
// over the list is enough.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"AES-128-GCM-SIV", "AEAD_AES_128_GCM_SIV"},
    {"AES-256-GCM-SIV", "AEAD_AES_256_GCM_SIV"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

// Exact, case-sensitive linear search. The result points into the table itself; null means there
// is no such row.
template <typename Method, size_t N>
const Row<Method>* Find(const Row<Method> (&table)[N], std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The key given, or the one derived from the password; checked against the row.
Result<std::vector<std::byte>> KeyFor(size_t key_size, std::span<const std::byte> key, std::string_view password,
                                      Error (*size_error)(size_t)) {
  std::vector<std::byte> out = key.empty() ? Kdf(password, key_size) : std::vector<std::byte>(key.begin(), key.end());
  // A derived key has key_size bytes by construction, so this can only reject a key passed in: 24
  // bytes for a 32-byte method fail rather than being padded.
  if (out.size() != key_size) return size_error(key_size);
  return out;
}

}  // namespace

net::packet::EnhancePacketConnPtr AeadCipher::PacketConn(net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), method_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr conn) const { return shadowaead::NewConn(std::move(conn), method_); }

net::packet::EnhancePacketConnPtr StreamCipher::PacketConn(net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), method_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr conn) const {
  return std::make_shared<shadowstream::Conn>(std::move(conn), method_);
}

const Error& ErrCipherNotSupported() {
  static const Error err = Error::Sentinel("cipher not supported");
  return err;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password) {
  // The 2022 methods (exact names) take their keys as text, never derived from a password.
  if (auto picked = shadowaead2022::Pick(name, password)) return std::move(*picked);
  const std::string upper = ToUpperASCII(name);
  if (upper == "DUMMY") {
    static const CipherPtr dummy = std::make_shared<DummyCipher>();
    return dummy;
  }
  // The view refers to upper or to a constant in kAliases, so upper has to outlive it. For
  // example, "aes-256-gcm" becomes AES-256-GCM, then AEAD_AES_256_GCM, whose row asks for 32
  // bytes.
  std::string_view lookup = upper;
  for (const auto& [alias, table_name] : kAliases) {
    if (alias == lookup) lookup = table_name;
  }
  if (const auto* row = Find(kAeadTable, lookup)) {
    auto k = KeyFor(row->key_size, key, password, shadowaead::KeySizeError);
    if (!k) return k.error();
    // The factory must read the key before the vector is moved into the cipher object below.
    auto method = row->make(*k);
    if (!method) return method.error();
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*method), std::move(*k)));
  }
  if (const auto* row = Find(kStreamTable, lookup)) {
    auto k = KeyFor(row->key_size, key, password, shadowstream::KeySizeError);
    if (!k) return k.error();
    auto method = row->make(*k);
    if (!method) return method.error();
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*method), std::move(*k)));
  }
  return ErrCipherNotSupported();
}

// Each MD5 digest adds 16 bytes: the first covers the password alone, each later one the previous
// digest followed by the password. For key_len 24, two digests give 32 bytes and the last 8 are
// cut; for 48, three fit exactly; for 0 the loop does not run and the result is empty.
std::vector<std::byte> Kdf(std::string_view password, size_t key_len) {
  std::vector<std::byte> out;
  unsigned char prev[16];
  bool have_prev = false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (out.size() < key_len) {
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    // prev is uninitialised until the first digest is done, so the first round must skip it.
    if (have_prev) EVP_DigestUpdate(md, prev, sizeof prev);
    EVP_DigestUpdate(md, password.data(), password.size());
    EVP_DigestFinal_ex(md, prev, nullptr);
    have_prev = true;
    auto* p = reinterpret_cast<const std::byte*>(prev);
    out.insert(out.end(), p, p + 16);
  }
  EVP_MD_CTX_free(md);
  out.resize(key_len);
  return out;
}

}  // namespace ferrox::transport::shadowsocks::core
