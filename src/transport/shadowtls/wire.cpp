/*
 * Reads and builds TLS records, computes the password-keyed MACs and picks single fields out of
 * hello messages. The record functions work on whole records with the 5-byte header included, so
 * their offsets count from the record start. RewriteServerRecord and RestoreServerRecord are a
 * pair: each side must pass the same records in the same order through its own running MAC, or the
 * tags drift apart.
 */
#include "transport/shadowtls/wire.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/net/read_full.hpp"
#include "component/tls/engine/client_hello.hpp"

namespace ferrox::transport::shadowtls {
namespace {

// Fetched once and kept for the life of the process, so new MACs skip the algorithm lookup.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Task<Result<Bytes>> ReadRecord(common::net::Conn& conn) {
  Bytes record(kHeaderSize);
  IoResult r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(record)));
  if (r.err) co_return r.err;
  const size_t len = Be16(record.data() + 3);
  record.resize(kHeaderSize + len);
  if (len > 0) {
    r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(record).subspan(kHeaderSize)));
    // The header promised a body, so an end of stream here is a truncated record and must not look
    // like a clean close.
    if (r.err) co_return r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
  }
  co_return record;
}

// The length field has two bytes, so prefix and body together must stay within 65535. A 4-byte tag
// with 3680 data bytes gives 3684, written as 0e 64.
void AppendRecord(Bytes& out, uint8_t type, ByteView prefix, ByteView body) {
  const size_t len = prefix.size() + body.size();
  out.insert(out.end(), {type, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
}

Task<Error> WriteAll(common::net::Conn& conn, ByteView bytes) {
  // Only the error is passed on; the byte count is dropped, so conn.Write has to report a short
  // write as an error.
  IoResult r = co_await conn.Write(std::as_bytes(bytes));
  co_return r.err;
}

RunningMac::RunningMac(std::string_view password) : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())) {
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // A null key would mean "keep the current key": an empty password is a valid pointer of length 0.
  static const unsigned char kEmpty[1] = {0};
  EVP_MAC_init(ctx_, password.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(password.data()),
               password.size(), params);
}
// Duplicates the whole running state, after which the two MACs advance independently; this is what
// lets callers test a record without committing to it.
RunningMac::RunningMac(const RunningMac& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {}
RunningMac::~RunningMac() { EVP_MAC_CTX_free(ctx_); }

void RunningMac::Update(ByteView data) {
  if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

Bytes RunningMac::Tag(size_t n) const {
  // Finalizing ends a context, so it is done on a duplicate and the running MAC can take more
  // data.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_MAC_final(copy, out, &len, sizeof out);
  EVP_MAC_CTX_free(copy);
  return Bytes(out, out + std::min(n, len));
}

Bytes Mac4(std::string_view password, ByteView data) {
  RunningMac mac(password);
  mac.Update(data);
  return mac.Tag(4);
}

std::array<uint8_t, 32> XorKey(std::string_view password, ByteView server_random) {
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, password.data(), password.size());
  EVP_DigestUpdate(md, server_random.data(), server_random.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, key.data(), &len);
  EVP_MD_CTX_free(md);
  return key;
}

void XorWith(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  // The key position restarts at 0 with each call, so each record is masked on its own: byte 32
  // uses key[0] again. Applying it twice restores the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

void RewriteServerRecord(Bytes& r, RunningMac& mac, const std::array<uint8_t, 32>& key) {
  auto body = std::span(r).subspan(kHeaderSize);
  XorWith(body, key);
  // The MAC covers the masked bytes, and it has to be computed before the insert below, which may
  // reallocate the vector and leave body dangling.
  mac.Update(body);
  const Bytes tag = mac.Tag(4);
  r.insert(r.begin() + kHeaderSize, tag.begin(), tag.end());
  // The header must count the tag too: a body of 100 bytes becomes 104, written as 00 68.
  const size_t len = r.size() - kHeaderSize;
  r[3] = uint8_t(len >> 8);
  r[4] = uint8_t(len);
}

bool RestoreServerRecord(Bytes& r, RunningMac& mac, const std::array<uint8_t, 32>& key) {
  if (r.size() <= kHeaderSize + 4) return false;
  auto body = std::span(r).subspan(kHeaderSize);
  // The MAC advances even if the tag then fails to match, so a caller that wants to go on with the
  // old chain needs a copy taken beforehand.
  mac.Update(body.subspan(4));
  const Bytes tag = mac.Tag(4);
  if (!std::equal(tag.begin(), tag.end(), body.begin())) return false;
  XorWith(body.subspan(4), key);
  r.erase(r.begin() + kHeaderSize, r.begin() + kHeaderSize + 4);
  const size_t len = r.size() - kHeaderSize;
  r[3] = uint8_t(len >> 8);
  r[4] = uint8_t(len);
  return true;
}

bool IsServerHello(ByteView r) {
  // More than 43 bytes means that the random (11 to 42) and the session ID length at 43 can be
  // read.
  return r.size() > kSessionIdLengthOffset && r[0] == kHandshake && r[5] == 0x02;
}

bool SelectsTls13(ByteView r) {
  if (!IsServerHello(r)) return false;
  size_t p = kSessionIdLengthOffset;
  // With a 32-byte session ID, p goes from 43 to 76 and then to 79, where the length of the
  // extensions stands.
  p += 1 + r[p];  // session id
  p += 2 + 1;     // cipher suite, compression
  if (p + 2 > r.size()) return false;
  // Clipped to the record, so a length field that claims more cannot lead the loop past the end.
  const size_t end = std::min(r.size(), p + 2 + Be16(r.data() + p));
  p += 2;
  while (p + 4 <= end) {
    const uint16_t type = Be16(r.data() + p), len = Be16(r.data() + p + 2);
    p += 4;
    if (p + len > end) return false;
    // Extension 0x002b is supported_versions; in a ServerHello it holds the one chosen version,
    // and 0x0304 is TLS 1.3.
    if (type == 0x002b && len == 2) return Be16(r.data() + p) == 0x0304;
    p += len;
  }
  return false;
}

std::string ClientHelloServerName(ByteView r) {
  if (r.size() <= 9 || r[0] != kHandshake || r[5] != 0x01) return {};
  // Skips the 5-byte record header and the 4-byte handshake header, so the parser starts at the
  // ClientHello body.
  auto info = component::tls::engine::ParseClientHello(r.subspan(9));
  return info ? info->server_name : std::string();
}

}  // namespace ferrox::transport::shadowtls
