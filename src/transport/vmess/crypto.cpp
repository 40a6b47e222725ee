/*
 * Supplies the digests, key derivation, checksums, one-block AES and SHAKE128 output that the
 * VMess header and server code build on, using OpenSSL, Boost and libgcrypt. Kdf hands its salts
 * to NestedHash, which calls itself down to Sha256, and Kdf16 keeps the first half of that result.
 * UserID, CmdKey and NextAlterID turn a configured text into the IDs and keys of one user.
 * Shake128 carries state from call to call: each read moves through a buffered block that is
 * refilled from its digest handle.
 */
#include "transport/vmess/crypto.hpp"

#include <cstring>

#include <boost/crc.hpp>
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/frame/aead.hpp"
#include "common/utils/uuid.hpp"

namespace ferrox::transport::vmess {

namespace {

constexpr size_t kBlock = 64;

// One layer of the KDF's nested hash: level 0 is SHA-256, level i an HMAC keyed with salts[i-1]
// whose hash is level i-1.
Bytes32 NestedHash(std::span<const ByteView> salts, size_t level, ByteView msg) {
  if (level == 0) return Sha256(msg);
  // Both pads start as zeros, so a key shorter than 64 bytes is zero-padded, and the XOR below
  // turns the unused tail into plain 0x36 or 0x5c bytes, as HMAC requires.
  std::array<uint8_t, kBlock> ipad{}, opad{};
  const ByteView key = salts[level - 1];
  std::memcpy(ipad.data(), key.data(), key.size());  // never longer than a block in VMess
  opad = ipad;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  std::vector<uint8_t> inner(ipad.begin(), ipad.end());
  inner.insert(inner.end(), msg.begin(), msg.end());
  // The inner and the outer pass both go one level down, so each level doubles the work: one salt
  // costs 2 SHA-256 runs, four salts cost 16.
  const Bytes32 ih = NestedHash(salts, level - 1, inner);
  std::vector<uint8_t> outer(opad.begin(), opad.end());
  outer.insert(outer.end(), ih.begin(), ih.end());
  return NestedHash(salts, level - 1, outer);
}

Bytes16 EcbBlock(const Bytes16& key, const Bytes16& in, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc);
  // With padding on, OpenSSL would hold back a decrypted block until a final call, which is not
  // made here. With it off, 16 bytes in give 16 bytes out at once.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes16 out{};
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

// The parts are hashed as one joined message without separators, so {"ab", "c"} and {"a", "bc"}
// give the same digest.
Bytes16 Md5(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (ByteView p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes16 out{};
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes32 Sha256(ByteView data) {
  Bytes32 out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

Bytes16 HmacMd5(ByteView key, ByteView message) {
  Bytes16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

uint32_t Fnv1a(ByteView data) {
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : data) {
    // The XOR comes before the multiplication. The other order is FNV-1, which gives different
    // checksums.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

uint32_t Crc32(ByteView data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

Bytes32 Kdf(ByteView key, std::initializer_list<ByteView> path) {
  std::vector<ByteView> salts{View("VMess AEAD KDF")};
  salts.insert(salts.end(), path.begin(), path.end());
  return NestedHash(salts, salts.size(), key);
}

Bytes16 Kdf16(ByteView key, std::initializer_list<ByteView> path) {
  const Bytes32 full = Kdf(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Bytes16 UserID(std::string_view text) { return common::utils::UUIDMap(text).bytes; }

Bytes16 CmdKey(const Bytes16& id) { return Md5({id, View("c48619fe-8f02-49e0-b9e9-edf763e17e21")}); }

Bytes16 NextAlterID(const Bytes16& id) {
  std::vector<uint8_t> input(id.begin(), id.end());
  const ByteView salt = View("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
  input.insert(input.end(), salt.begin(), salt.end());
  for (;;) {
    Bytes16 next = Md5({input});
    // An ID that hashed to itself would stall the chain, so the input then grows by another salt
    // and is hashed again until the result differs.
    if (next != id) return next;
    const ByteView more = View("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
    input.insert(input.end(), more.begin(), more.end());
  }
}

Shake128::Shake128(ByteView seed) {
  common::frame::InitGcrypt();
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHAKE128, 0);
  gcry_md_write(h, seed.data(), seed.size());
  h_ = h;
}

Shake128::~Shake128() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

uint16_t Shake128::Next16() {
  // pos_ starts at the end of the buffer, so the first call already extracts. Each block yields 84
  // values, and a further extract continues the same output stream.
  if (pos_ + 2 > block_.size()) {
    // The rate of SHAKE128 is 168 bytes, an even number: values never straddle two extractions.
    gcry_md_extract(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHAKE128, block_.data(), block_.size());
    pos_ = 0;
  }
  const uint16_t v = static_cast<uint16_t>(block_[pos_] << 8 | block_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Bytes16 AesBlock::Encrypt(const Bytes16& in) const { return EcbBlock(key_, in, 1); }
Bytes16 AesBlock::Decrypt(const Bytes16& in) const { return EcbBlock(key_, in, 0); }

void RandomFill(std::span<uint8_t> out) { common::frame::RandomBytes(std::as_writable_bytes(out)); }

}  // namespace ferrox::transport::vmess
