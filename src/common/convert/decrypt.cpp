/*
 * Turns a stored configuration into plain text by trying each packed form in turn and keeping the
 * first result that looks like a configuration. DecryptConfig drives it: text already recognisable
 * as YAML passes straight through, then the AES, base64 and substituted-base64 decoders run, with
 * isValidConfig judging what each hands back. The decoders return their input when they can't
 * unpack it, so a failed step simply leads to the next. The AES step reads its key, vector and
 * mask from the environment on each call and wipes its copies when it returns.
 */
#include "common/convert/decrypt.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/convert/base64.hpp"

namespace ferrox::common::convert {
namespace {

// The order matters: isYAMLConfig looks at the first five entries only, isValidConfig at all of
// them. "port:" is also the tail of "socks-port:", so the short check finds that one too.
constexpr std::string_view kMarkers[] = {"proxies:",    "proxy-groups:", "rules:",     "mixed-port:",
                                         "port:",       "socks-port:",   "allow-lan:", "mode:"};

constexpr std::string_view kBase64StdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Our own pairing, position by position with the standard alphabet.
constexpr std::string_view kSubstituted = "q7Zb3KfXoA9LmTcWe0RsYvN4uH1gJpD2iE6aFk8yVnOxQjBtG5rPlMhIUzdCwS-_";

struct ReverseTable {
  // Zero marks a byte outside the substituted alphabet. No base64 character is zero, so the mark
  // can't be confused with a mapping.
  std::array<uint8_t, 256> to_std{};
  constexpr ReverseTable() {
    for (size_t i = 0; i < 64; ++i) to_std[static_cast<uint8_t>(kSubstituted[i])] = static_cast<uint8_t>(kBase64StdChars[i]);
  }
};
constexpr ReverseTable kReverse;

std::optional<std::array<uint8_t, 4>> HexPiece(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the or: "1f" gives hi 1 and lo 15, so 16 + 15 = 31.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// A 32-digit setting split into its four pieces; nothing when unset or of another length.
std::optional<std::array<uint8_t, 16>> FromSetting(const char* name, const std::array<uint8_t, 4>& mask) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (v.size() != 32) return std::nullopt;
  return assembleParts({v.substr(0, 8), v.substr(8, 8), v.substr(16, 8), v.substr(24, 8)}, mask);
}

}  // namespace

bool isYAMLConfig(std::string_view data) {
  if (data.size() < 10) return false;
  std::string_view head = data.substr(0, 512);
  for (size_t i = 0; i < 5; ++i)
    if (head.find(kMarkers[i]) != std::string_view::npos) return true;
  return false;
}

bool isValidConfig(std::string_view data) {
  if (data.empty()) return false;
  for (auto marker : kMarkers)
    if (data.find(marker) != std::string_view::npos) return true;
  if (data.size() < 2) return false;
  // Only the very first and last bytes count, with no trimming: "{}" passes, "{}" followed by a
  // newline does not.
  return (data.front() == '{' && data.back() == '}') || (data.front() == '[' && data.back() == ']');
}

std::array<uint8_t, 4> obfuscationMask() {
  const char* value = std::getenv(kAESMaskEnv);
  if (value == nullptr) return {};
  // A value that isn't 8 hexadecimal digits is treated like an unset one.
  return HexPiece(value).value_or(std::array<uint8_t, 4>{});
}

std::optional<std::array<uint8_t, 16>> assembleParts(const std::array<std::string_view, 4>& pieces,
                                                     const std::array<uint8_t, 4>& mask) {
  std::array<uint8_t, 16> out{};
  for (size_t p = 0; p < 4; ++p) {
    auto piece = HexPiece(pieces[p]);
    if (!piece) {
      // Earlier pieces may already be unmasked in `out`, so they are wiped before giving up.
      zeroize(out);
      return std::nullopt;
    }
    // The 4-byte mask repeats for each piece: output byte 5 is byte 1 of piece 1 combined with
    // mask[1].
    for (size_t k = 0; k < 4; ++k) out[p * 4 + k] = (*piece)[k] ^ mask[k];
  }
  return out;
}

void zeroize(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string_view ObfuscatedAlphabet() { return kSubstituted; }

Result<std::string> aesDecryptCBC(std::string_view ciphertext, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv) {
  if (key.size() != 16 || iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0)
    return Error::New("invalid AES-CBC input");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
    return Error::New("AES-CBC setup failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // the padding is checked below, leniently
  std::string plain(ciphertext.size(), '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &n,
                        reinterpret_cast<const uint8_t*>(ciphertext.data()), static_cast<int>(ciphertext.size())) != 1)
    return Error::New("AES-CBC decryption failed");
  // With padding off and whole blocks in, the update holds nothing back, so no final call is
  // needed.
  plain.resize(static_cast<size_t>(n));
  if (!plain.empty()) {
    size_t p = static_cast<uint8_t>(plain.back());
    bool padding = p >= 1 && p <= 16 && p <= plain.size();
    // Each of the last p bytes must equal p. 32 bytes ending in 03 03 03 shrink to 29; if one of
    // the three differs, all 32 stay.
    for (size_t i = 0; padding && i < p; ++i) padding = static_cast<uint8_t>(plain[plain.size() - 1 - i]) == p;
    if (padding) plain.resize(plain.size() - p);
  }
  if (plain.empty()) return Error::New("empty plaintext");
  return plain;
}

std::string DecodeAESBase64(std::string_view data) {
  if (data.size() < 16) return std::string(data);
  auto mask = obfuscationMask();
  auto key = FromSetting(kAESKeyEnv, mask);
  auto iv = FromSetting(kAESIVEnv, mask);
  // Holds references, so the destructor wipes the originals on each return path below. It must be
  // declared after them, to be destroyed first.
  struct Wipe {
    std::optional<std::array<uint8_t, 16>>& a;
    std::optional<std::array<uint8_t, 16>>& b;
    std::array<uint8_t, 4>& m;
    ~Wipe() {
      if (a) zeroize(*a);
      if (b) zeroize(*b);
      zeroize(m);
    }
  } wipe{key, iv, mask};
  if (!key || !iv) return std::string(data);
  std::string ciphertext;
  if (auto decoded = tryDecodeBase64(data)) {
    ciphertext = std::move(*decoded);
  } else if (data.size() % 16 == 0) {
    ciphertext = std::string(data);
  } else {
    return std::string(data);
  }
  if (ciphertext.size() < 16 || ciphertext.size() % 16 != 0) return std::string(data);
  auto plain = aesDecryptCBC(ciphertext, *key, *iv);
  if (!plain || plain->empty()) return std::string(data);
  // The plaintext may itself be base64. A decoded result under 10 bytes is dropped in favour of
  // the plaintext.
  std::string decoded = DecodeBase64(*plain);
  if (decoded.size() >= 10) return decoded;
  return std::move(*plain);
}

std::string DecodeObfuscatedBase64(std::string_view data) {
  if (data.empty()) return std::string(data);
  std::string mapped(data);
  for (char& c : mapped) {
    uint8_t to = kReverse.to_std[static_cast<uint8_t>(c)];
    // Bytes without a mapping, such as '=' padding, stay as they are.
    if (to != 0) c = static_cast<char>(to);
  }
  auto decoded = Base64Decode(mapped, Base64Alphabet::kStd);
  if (decoded && !decoded->empty() && isValidConfig(*decoded)) return std::move(*decoded);
  return std::string(data);
}

std::string DecryptConfig(std::string_view data) {
  if (data.empty() || isYAMLConfig(data)) return std::string(data);
  // Bracketed text that the AES step hands back unchanged passes this check and is returned here.
  if (std::string aes = DecodeAESBase64(data); isValidConfig(aes)) return aes;
  if (std::string b64 = DecodeBase64(data); isValidConfig(b64) && b64 != data) return b64;
  if (std::string obf = DecodeObfuscatedBase64(data); isValidConfig(obf) && obf != data) return obf;
  return std::string(data);
}

}  // namespace ferrox::common::convert
