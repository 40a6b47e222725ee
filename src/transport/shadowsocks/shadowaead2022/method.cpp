/*
 * Turns key text into keys, and keys into the ciphers that streams and datagrams use. A method row
 * found by name fixes the key length, and the later functions take that row to size keys and
 * subkeys. Session and identity subkeys come from the same derivation under different context
 * strings, so the two uses of one key and salt get separate subkeys. The identity header functions
 * encrypt and decrypt the hash of the next key, and the clock check bounds the times in headers.
 */
#include "transport/shadowsocks/shadowaead2022/method.hpp"

#include <openssl/evp.h>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/blake3.hpp"
#include "base/process_clock.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {
namespace {

namespace frame = common::frame;

// FindMethod returns pointers into this table, which stay valid for the life of the process.
constexpr Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", 16, "aes-128-gcm", 0, true},
    {"2022-blake3-aes-256-gcm", 32, "aes-256-gcm", 0, true},
    {"2022-blake3-chacha20-poly1305", 32, "chacha20-poly1305", 20, false},
    {"2022-blake3-chacha8-poly1305", 32, "chacha8-poly1305", 8, false},
    // Nothing fixes identity headers for the CCM forms; they are refused there until a peer shows them.
    {"2022-blake3-aes-128-ccm", 16, "aes-128-ccm", 0, false},
    {"2022-blake3-aes-256-ccm", 32, "aes-256-ccm", 0, false},
};

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

void Derive(std::string_view context, std::span<const std::byte> key, std::span<const std::byte> salt,
            std::span<std::byte> out) {
  frame::Blake3 h = frame::Blake3::DeriveKey(context);
  // Two updates hash the same as one over key and salt joined.
  h.Update(key);
  h.Update(salt);
  h.Finalize(out);
}

}  // namespace

const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Result<Key> DecodeKey(const Method& method, std::string_view text) {
  // Trailing padding may be there or not.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto raw = common::convert::Base64Decode(text, common::convert::Base64Alphabet::kRawStd);
  // A line break is refused even when the decoded length is right.
  if (!raw || raw->size() != method.key_size || text.find_first_of("\r\n") != std::string_view::npos) {
    return Error::Format("bad key: need {} bytes in base64", method.key_size);
  }
  auto bytes = std::as_bytes(std::span(*raw));
  return Key(bytes.begin(), bytes.end());
}

Result<Keys> ParseKeys(const Method& method, std::string_view text) {
  Keys keys;
  // Without identity headers the text stays whole, and a colon in it reaches the decoder as part
  // of the one key.
  std::vector<std::string_view> parts = method.identity_headers ? Split(text, ':') : std::vector{text};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto key = TRY(DecodeKey(method, parts[i]));
    // The last part is the user key: A:B:C gives identity keys A and B and user key C.
    if (i + 1 == parts.size()) keys.user = std::move(key);
    else keys.identity.push_back(std::move(key));
  }
  return keys;
}

frame::AeadPtr SessionAead(const Method& method, std::span<const std::byte> key, std::span<const std::byte> salt) {
  std::array<std::byte, 32> subkey;
  Derive(kSessionContext, key, salt, subkey);
  // A 16-byte method uses the first half of the 32 bytes; a shorter BLAKE3 output is a prefix of a
  // longer one, so this equals asking for 16.
  return frame::FindAead(method.aead)->make(std::span(subkey).first(method.key_size));
}

std::array<std::byte, 16> KeyHash(std::span<const std::byte> key) {
  std::array<std::byte, 16> out;
  frame::Blake3Hash(key, out);
  return out;
}

// An EVP context is set up for one direction at a time, so each object holds two.
struct AesBlock::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesBlock::AesBlock(std::span<const std::byte> key) : ctx_(std::make_unique<Ctx>()) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx_->enc, cipher, nullptr, k, nullptr);
  EVP_DecryptInit_ex(ctx_->dec, cipher, nullptr, k, nullptr);
  // With padding on, decryption would hold back the only block and write nothing.
  EVP_CIPHER_CTX_set_padding(ctx_->enc, 0);
  EVP_CIPHER_CTX_set_padding(ctx_->dec, 0);
}

AesBlock::~AesBlock() = default;

void AesBlock::Encrypt(std::span<std::byte, 16> block) {
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  int n = 0;
  EVP_EncryptUpdate(ctx_->enc, p, &n, p, 16);
}

void AesBlock::Decrypt(std::span<std::byte, 16> block) {
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  int n = 0;
  EVP_DecryptUpdate(ctx_->dec, p, &n, p, 16);
}

std::array<std::byte, 16> StreamIdentityHeader(const Method& method, std::span<const std::byte> identity,
                                               std::span<const std::byte> next, std::span<const std::byte> salt) {
  std::array<std::byte, 32> subkey;
  Derive(kIdentityContext, identity, salt, subkey);
  std::array<std::byte, 16> block = KeyHash(next);
  AesBlock(std::span(subkey).first(method.key_size)).Encrypt(block);
  return block;
}

// A wrong identity key gives a meaningless hash, not an error; the caller has to match the result
// against known key hashes.
std::array<std::byte, 16> OpenStreamIdentityHeader(const Method& method, std::span<const std::byte> identity,
                                                   std::span<const std::byte> salt,
                                                   std::span<const std::byte, 16> header) {
  std::array<std::byte, 32> subkey;
  Derive(kIdentityContext, identity, salt, subkey);
  std::array<std::byte, 16> block;
  std::copy(header.begin(), header.end(), block.begin());
  AesBlock(std::span(subkey).first(method.key_size)).Decrypt(block);
  return block;
}

int64_t NowSeconds() { return ProcessNow().Unix(); }

bool FreshTimestamp(uint64_t ts) {
  // Both ends count: at second 1000, times 970 to 1030 pass and 969 fails.
  const int64_t diff = static_cast<int64_t>(ts) - NowSeconds();
  return diff >= -kMaxTimeDifference && diff <= kMaxTimeDifference;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
