/*
 * Seals outgoing packets and opens incoming ones under a cipher chosen by name. CipherSpec settles
 * the name and derives the key material once, and Make then builds PacketCipher objects with state
 * of their own. HeaderCipher handles nonce and checksum and leaves the encryption to its
 * subclasses, while GcmCipher puts a nonce in front and an authentication tag behind. Callers
 * reserve HeaderRoom() bytes before Seal, and Open returns a view into the buffer it was given.
 */
#include "transport/kcp/crypt.hpp"

#include "transport/kcp/bytes.hpp"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>

#include <boost/endian/conversion.hpp>

#include "common/frame/aead.hpp"

namespace ferrox::transport::kcp {
namespace {

using detail::U;

constexpr size_t kNonce = 16;
constexpr size_t kCrc = 4;
constexpr size_t kHeader = kNonce + kCrc;
constexpr size_t kGcmNonce = 12;
constexpr size_t kGcmTag = 16;
constexpr size_t kXorTable = 1500;
constexpr std::string_view kKeySalt = "kcp-go";
// The salt the tunnel's peers use for the xor table.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr unsigned char kIv[16] = {0xa7, 0x73, 0x4f, 0x9c, 0x12, 0xac, 0x1b, 0x01,
                                   0xa4, 0x15, 0xf2, 0xc1, 0xfc, 0x78, 0xe6, 0x6b};


uint32_t Crc32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), U(data.data()), static_cast<uInt>(data.size())));
}

// The nonce-and-checksum form; subclasses only transform the whole packet in place.
class HeaderCipher : public PacketCipher {
 public:
  size_t Overhead() const override { return kHeader; }
  size_t HeaderRoom() const override { return kHeader; }
  // The checksum covers the plaintext payload, so it has to be stored before Transform runs over
  // the packet. A 100-byte payload comes in as 120 bytes: the nonce fills bytes 0 to 15, and the
  // CRC of bytes 20 to 119 goes into bytes 16 to 19. Nothing here grows the packet, so the caller
  // must have reserved the header.
  void Seal(std::vector<std::byte>& packet) override {
    common::frame::RandomBytes(std::span(packet).first(kNonce));
    boost::endian::store_little_u32(U(packet.data() + kNonce), Crc32(std::span(packet).subspan(kHeader)));
    Transform(packet, true);
  }
  std::span<std::byte> Open(std::span<std::byte> packet) override {
    // Subclasses count on these 20 bytes; Salsa20, for one, subtracts 8 from the size. A packet of
    // exactly 20 bytes can pass the check, but its empty payload looks like a failure to the
    // caller.
    if (packet.size() < kHeader) return {};
    Transform(packet, false);
    const auto payload = packet.subspan(kHeader);
    if (boost::endian::load_little_u32(U(packet.data() + kNonce)) != Crc32(payload)) return {};
    return payload;
  }

 protected:
  virtual void Transform(std::span<std::byte> packet, bool encrypt) = 0;
};

// Keeps the nonce and checksum header, unlike NullCipher, which adds no bytes, so the two do not
// understand each other on the wire.
class NoneCipher final : public HeaderCipher {
  void Transform(std::span<std::byte>, bool) override {}
};

class XorCipher final : public HeaderCipher {
 public:
  explicit XorCipher(const std::vector<std::byte>& table) : table_(table) {}

 private:
  // XOR undoes itself, so one pass serves both directions and the flag goes unused.
  void Transform(std::span<std::byte> packet, bool) override {
    // Packets never exceed the table; longer ones wrap, as nothing longer is ever sent.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] ^= table_[i % table_.size()];
  }
  const std::vector<std::byte> table_;
};

class Salsa20Cipher final : public HeaderCipher {
 public:
  explicit Salsa20Cipher(const Key& key) : key_(key) {}

 private:
  // The keystream covers the second half of the nonce field and the CRC as well as the payload.
  // The same call encrypts and decrypts.
  void Transform(std::span<std::byte> packet, bool) override {
    // The first 8 bytes stay in clear: they are the stream's nonce.
    crypto_stream_salsa20_xor(U(packet.data() + 8), U(packet.data() + 8), packet.size() - 8, U(packet.data()), U(key_.data()));
  }
  Key key_;
};

class GcryptCfbCipher final : public HeaderCipher {
 public:
  GcryptCfbCipher(int algo, std::span<const std::byte> key) {
    common::frame::InitGcrypt();
    block_ = gcry_cipher_get_algo_blklen(algo);
    for (auto* h : {&enc_, &dec_}) {
      gcry_cipher_open(h, algo, GCRY_CIPHER_MODE_CFB, 0);
      // 3DES reports weak keys but keeps them; the derived key is what the peer uses as well.
      gcry_cipher_setkey(*h, key.data(), key.size());
    }
  }
  ~GcryptCfbCipher() override {
    gcry_cipher_close(enc_);
    gcry_cipher_close(dec_);
  }

 private:
  void Transform(std::span<std::byte> packet, bool encrypt) override {
    gcry_cipher_hd_t h = encrypt ? enc_ : dec_;
    // Restarts the chain, so a packet decrypts whatever was lost or reordered before it. With
    // 8-byte blocks only the first half of kIv is used. The null input below means in place, and
    // CFB needs no padding, so the size stays the same.
    gcry_cipher_setiv(h, kIv, block_);
    if (encrypt) {
      gcry_cipher_encrypt(h, packet.data(), packet.size(), nullptr, 0);
    } else {
      gcry_cipher_decrypt(h, packet.data(), packet.size(), nullptr, 0);
    }
  }
  gcry_cipher_hd_t enc_ = nullptr;
  gcry_cipher_hd_t dec_ = nullptr;
  size_t block_ = 16;
};

// TEA (with the tunnel's 16 rounds) and XTEA on big-endian words, in CFB over 8-byte blocks.
class TeaCipher final : public HeaderCipher {
 public:
  TeaCipher(std::span<const std::byte> key, bool extended) : extended_(extended) {
    for (int i = 0; i < 4; ++i) k_[i] = boost::endian::load_big_u32(U(key.data() + 4 * i));
  }

 private:
  static constexpr uint32_t kDelta = 0x9E3779B9;
  // Runs forwards for both directions, since CFB uses the block function just to make a keystream.
  // Without the extended form, 8 passes of two half-steps make the 16 rounds.
  void Block(uint32_t& v0, uint32_t& v1) const {
    uint32_t sum = 0;
    if (extended_) {
      for (int i = 0; i < 32; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
      }
    } else {
      for (int i = 0; i < 8; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
        v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
      }
    }
  }
  void Transform(std::span<std::byte> packet, bool encrypt) override {
    unsigned char feedback[8];
    std::memcpy(feedback, kIv, 8);
    for (size_t at = 0; at < packet.size(); at += 8) {
      uint32_t v0 = boost::endian::load_big_u32(feedback), v1 = boost::endian::load_big_u32(feedback + 4);
      Block(v0, v1);
      unsigned char stream[8];
      boost::endian::store_big_u32(stream, v0);
      boost::endian::store_big_u32(stream + 4, v1);
      // The last block may be short: a 21-byte packet goes as 8, 8 and 5 bytes.
      const size_t n = std::min<size_t>(8, packet.size() - at);
      auto* p = U(packet.data() + at);
      for (size_t i = 0; i < n; ++i) {
        // Saved before the overwrite because the feedback must be ciphertext both ways: the byte
        // just produced when encrypting, the byte just read when decrypting.
        const unsigned char in = p[i];
        p[i] = in ^ stream[i];
        feedback[i] = encrypt ? p[i] : in;
      }
    }
  }
  uint32_t k_[4];
  bool extended_;
};

class NullCipher final : public PacketCipher {
 public:
  size_t Overhead() const override { return 0; }
  size_t HeaderRoom() const override { return 0; }
  void Seal(std::vector<std::byte>&) override {}
  std::span<std::byte> Open(std::span<std::byte> packet) override { return packet; }
};

class GcmCipher final : public PacketCipher {
 public:
  explicit GcmCipher(std::span<const std::byte> key) {
    for (auto** c : {&enc_, &dec_}) {
      *c = EVP_CIPHER_CTX_new();
      // Sets cipher and key without a nonce; Seal and Open later pass just the nonce, which keeps
      // the key setup.
      EVP_CipherInit_ex(*c, EVP_aes_128_gcm(), nullptr, U(key.data()), nullptr, c == &enc_ ? 1 : 0);
    }
  }
  ~GcmCipher() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  size_t Overhead() const override { return kGcmNonce + kGcmTag; }
  size_t HeaderRoom() const override { return kGcmNonce; }
  // Encrypts in place, then grows the packet for the tag: a 100-byte payload comes in as 112 bytes
  // and leaves as 128. The resize may move the buffer, so body must not be used after it.
  void Seal(std::vector<std::byte>& packet) override {
    common::frame::RandomBytes(std::span(packet).first(kGcmNonce));
    EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, U(packet.data()), 1);
    int len = 0;
    auto* body = U(packet.data() + kGcmNonce);
    EVP_EncryptUpdate(enc_, body, &len, body, static_cast<int>(packet.size() - kGcmNonce));
    EVP_EncryptFinal_ex(enc_, body + len, &len);
    const size_t at = packet.size();
    packet.resize(at + kGcmTag);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kGcmTag, packet.data() + at);
  }
  std::span<std::byte> Open(std::span<std::byte> packet) override {
    if (packet.size() < kGcmNonce + kGcmTag) return {};
    EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, U(packet.data()), 0);
    const auto body = packet.subspan(kGcmNonce, packet.size() - kGcmNonce - kGcmTag);
    // The final call below compares this tag, so it has to be set first. By then the body has been
    // decrypted over the input, and a rejected buffer no longer holds the received bytes.
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kGcmTag, packet.data() + packet.size() - kGcmTag);
    int len = 0;
    if (EVP_DecryptUpdate(dec_, U(body.data()), &len, U(body.data()), static_cast<int>(body.size())) != 1) return {};
    if (EVP_DecryptFinal_ex(dec_, U(body.data()) + len, &len) != 1) return {};
    return body;
  }

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

struct CipherRow {
  std::string_view name;
  int gcrypt_algo;  // 0: not a libgcrypt block cipher
  size_t key_bytes;
};

// Names are compared exactly. sm4 is absent on purpose: it falls back to AES like any unknown name.
constexpr CipherRow kCiphers[] = {
    {"aes", GCRY_CIPHER_AES256, 32},     {"aes-128", GCRY_CIPHER_AES128, 16},
    {"aes-192", GCRY_CIPHER_AES192, 24}, {"blowfish", GCRY_CIPHER_BLOWFISH, 32},
    {"twofish", GCRY_CIPHER_TWOFISH, 32}, {"cast5", GCRY_CIPHER_CAST5, 16},
    {"3des", GCRY_CIPHER_3DES, 24},      {"aes-128-gcm", 0, 16},
    {"salsa20", 0, 32},                  {"tea", 0, 16},
    {"xtea", 0, 16},                     {"xor", 0, 0},
    {"none", 0, 0},                      {"null", 0, 0},
};

const CipherRow* FindCipher(std::string_view name) {
  for (const auto& row : kCiphers) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

bool KnownCrypt(std::string_view crypt) { return FindCipher(crypt) != nullptr; }

Key DeriveKey(std::string_view key) {
  Key k{};
  PKCS5_PBKDF2_HMAC_SHA1(key.data(), static_cast<int>(key.size()), U(reinterpret_cast<const std::byte*>(kKeySalt.data())),
                         static_cast<int>(kKeySalt.size()), 4096, static_cast<int>(k.size()), U(k.data()));
  return k;
}

// From here on name_ is a name from the table, which lets Make use the lookup result without a
// null check.
CipherSpec::CipherSpec(std::string_view crypt, std::string_view key) : name_(FindCipher(crypt) ? crypt : "aes") {
  key_ = DeriveKey(key);
  if (name_ == "xor") {
    table_.resize(kXorTable);
    // A second derivation takes the derived key as its password and stretches it to 1500 bytes. It
    // runs once here, and the ciphers get copies of the table.
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key_.data()), static_cast<int>(key_.size()),
                           reinterpret_cast<const unsigned char*>(kXorSalt.data()), static_cast<int>(kXorSalt.size()), 32,
                           static_cast<int>(table_.size()), U(table_.data()));
  }
}

size_t CipherSpec::Overhead() const { return Make()->Overhead(); }

std::unique_ptr<PacketCipher> CipherSpec::Make() const {
  const CipherRow& row = *FindCipher(name_);
  // Shorter keys are a prefix of the 32 derived bytes, such as the first 16 for aes-128.
  const auto key = std::span<const std::byte>(key_).first(row.key_bytes);
  if (row.gcrypt_algo != 0) return std::make_unique<GcryptCfbCipher>(row.gcrypt_algo, key);
  if (name_ == "aes-128-gcm") return std::make_unique<GcmCipher>(key);
  if (name_ == "salsa20") return std::make_unique<Salsa20Cipher>(key_);
  if (name_ == "tea" || name_ == "xtea") return std::make_unique<TeaCipher>(key, name_ == "xtea");
  if (name_ == "xor") return std::make_unique<XorCipher>(table_);
  if (name_ == "none") return std::make_unique<NoneCipher>();
  // Just "null" gets this far. A new table row with algorithm 0 needs a branch of its own above,
  // or its packets would leave unencrypted.
  return std::make_unique<NullCipher>();
}

}  // namespace ferrox::transport::kcp
