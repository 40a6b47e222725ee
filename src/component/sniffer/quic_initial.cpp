/*
 * Opens a QUIC client's Initial packet, whose keys follow from the packet itself, so no outside
 * secret is needed. OpenInitial walks the plain header fields, derives the keys from version and
 * destination connection ID, uncovers the packet number with an AES mask and then decrypts the
 * payload. The order is fixed: the packet number's length is unknown until the mask is removed,
 * and decryption needs both the number and the restored header.
 */
#include "component/sniffer/quic_initial.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace ferrox::component::sniffer::quic {
namespace {

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr size_t kTagSize = 16;
constexpr size_t kSampleSize = 16;

using Secret = std::array<uint8_t, 32>;

// One HMAC-SHA256 over the concatenation of `parts`. The MAC is fetched once per process: the
// by-name fetch costs more than the MAC itself.
Secret HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  Secret out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), params)) {
    for (auto p : parts) EVP_MAC_update(ctx, p.data(), p.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, section 7.1) with an empty context, for outputs of at
// most one hash block.
template <size_t N>
std::array<uint8_t, N> ExpandLabel(const Secret& secret, std::string_view label) {
  static_assert(N <= 32);
  // Two output length bytes, label length, the prefix, up to 16 label bytes, context length and
  // counter; a longer label would overrun it. "quic key" with N = 16 gives 00 10 0e, 14 bytes of
  // prefix and label, then 00 01: 19 bytes in all.
  std::array<uint8_t, 2 + 1 + 6 + 16 + 1 + 1> info{};
  size_t n = 0;
  info[n++] = 0;
  info[n++] = static_cast<uint8_t>(N);
  info[n++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(&info[n], "tls13 ", 6);
  n += 6;
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  info[n++] = 1;  // the first (and only) block counter
  Secret block = HmacSha256(secret, {std::span<const uint8_t>(info.data(), n)});
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), block.data(), N);
  return out;
}

bool AesEcbBlock(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_EncryptUpdate(ctx, out, &n, in, 16) && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// `sealed` must hold at least the 16 tag bytes, or the subtraction wraps; OpenInitial checks this.
// `out` is filled before the final call verifies the tag, so its content counts only when the
// result is true.
bool AesGcmOpen(const InitialKeys& keys, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, uint8_t* out) {
  const size_t body = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) &&
            EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) &&
            EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(body)) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(sealed.data() + body)) &&
            EVP_DecryptFinal_ex(ctx, out + n, &tail) > 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

const Error& ErrAuthFailed() {
  static const Error e = Error::Sentinel("cipher: message authentication failed");
  return e;
}

}  // namespace

const Error& ErrNotQuic() {
  static const Error e = Error::Sentinel("not QUIC");
  return e;
}
const Error& ErrNotInitial() {
  static const Error e = Error::Sentinel("not QUIC initial packet");
  return e;
}

// The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. 0x41 0x00 takes two bytes
// and yields 256. On failure neither `in` nor `out` changes.
bool ReadVarint(std::span<const uint8_t>& in, uint64_t& out) {
  if (in.empty()) return false;
  const size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return false;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | in[i];
  out = v;
  in = in.subspan(len);
  return true;
}

// Any version but draft 29 gets the version 1 salt, so the caller has to filter versions first.
InitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt = version == kVersionDraft29 ? std::span<const uint8_t>(kSaltDraft29)
                                                             : std::span<const uint8_t>(kSaltV1);
  const Secret initial = HmacSha256(salt, {dcid});  // HKDF-Extract
  const Secret client = ExpandLabel<32>(initial, "client in");
  return InitialKeys{ExpandLabel<16>(client, "quic key"), ExpandLabel<12>(client, "quic iv"),
                     ExpandLabel<16>(client, "quic hp")};
}

// Three outcomes: an error for data that cannot be parsed or authenticated, an empty optional for
// a long-header packet of another type, and otherwise the plaintext.
Result<std::optional<OpenedPacket>> OpenInitial(std::span<const uint8_t> d) {
  if (d.empty()) return ErrNotQuic();
  const uint8_t first = d[0];
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return ErrNotInitial();
  std::span<const uint8_t> r = d.subspan(1);
  if (r.size() < 5) return ErrNotQuic();
  const uint32_t version = uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
  if (version != kVersion1 && version != kVersionDraft29) return ErrNotQuic();
  const size_t dcid_len = r[4];
  r = r.subspan(5);
  if (dcid_len == 0 || r.size() < dcid_len) return ErrNotQuic();
  std::span<const uint8_t> dcid = r.first(dcid_len);
  r = r.subspan(dcid_len);
  if (((first >> 4) & 3) != 0) return std::optional<OpenedPacket>{};

  if (r.empty() || r.size() < 1 + size_t{r[0]}) return ErrNotQuic();
  r = r.subspan(1 + size_t{r[0]});
  uint64_t token_len = 0, length = 0;
  if (!ReadVarint(r, token_len) || token_len > d.size() || r.size() < token_len) return ErrNotQuic();
  r = r.subspan(token_len);
  if (!ReadVarint(r, length)) return ErrNotQuic();
  // `r` is still a tail of `d`, so the difference in size is the position of the packet number.
  const size_t pn_offset = d.size() - r.size();

  const InitialKeys keys = ClientInitialKeys(version, dcid);
  // The sample starts four bytes after the packet number begins, whatever its real length, because
  // that length is still masked.
  if (d.size() < pn_offset + 4 + kSampleSize) return ErrNotQuic();
  std::array<uint8_t, 16> mask{};
  if (!AesEcbBlock(keys.hp, d.data() + pn_offset + 4, mask.data())) return ErrNotQuic();
  // Only the low four bits are masked in a long header. 0xc3 with mask 0x02 becomes 0xc1, so the
  // number takes 1 + 1 = 2 bytes.
  const uint8_t unprotected = first ^ (mask[0] & 0x0f);
  const size_t pn_len = (unprotected & 3) + 1;
  // `length` can reach 62 bits, so it is checked against the remaining size before being added to
  // the offset. The lower bound leaves room for number and tag.
  if (length > d.size() - pn_offset || length < pn_len + kTagSize) return ErrNotQuic();
  // Bytes past `end`, such as further packets in the same datagram, are left alone.
  const size_t end = pn_offset + static_cast<size_t>(length);

  // The header as the client sealed it: the associated data of the payload.
  std::array<uint8_t, 64> header_small{};
  // A long token can push the header past the stack buffer; only then is the heap used.
  std::vector<uint8_t> header_large;
  const size_t header_len = pn_offset + pn_len;
  uint8_t* header = header_len <= header_small.size() ? header_small.data()
                                                      : (header_large.resize(header_len), header_large.data());
  std::memcpy(header, d.data(), header_len);
  header[0] = unprotected;
  std::array<uint8_t, 12> nonce = keys.iv;
  for (size_t i = 0; i < pn_len; ++i) {
    header[pn_offset + i] ^= mask[1 + i];
    // The number is aligned to the end of the nonce: with two bytes, only nonce[10] and nonce[11]
    // change.
    nonce[nonce.size() - pn_len + i] ^= header[pn_offset + i];
  }

  std::span<const uint8_t> sealed = d.subspan(header_len, end - header_len);
  OpenedPacket out{common::buf::PooledBuffer::Get(sealed.size() - kTagSize), sealed.size() - kTagSize};
  if (!AesGcmOpen(keys, nonce, {header, header_len}, sealed, reinterpret_cast<uint8_t*>(out.storage.data()))) {
    // Packets sealed with a server's keys end here too, since only client keys are derived.
    return ErrAuthFailed();
  }
  return std::optional<OpenedPacket>(std::move(out));
}

}  // namespace ferrox::component::sniffer::quic
