/*
 * Implements the digests, checksums and generator by thin calls into OpenSSL and zlib plus a small
 * xorshift state. The keyed and plain digests each go through one helper that takes the algorithm.
 * The generator must be seeded before use, and two ends stay in step only if they seed from the
 * same bytes and draw the same number of values.
 */
#include "transport/ssr/tools/tools.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

namespace ferrox::transport::ssr::tools {
namespace {

const unsigned char* U8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

Bytes Hmac(const EVP_MD* md, std::span<const std::byte> key, std::span<const std::byte> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  static const unsigned char kEmpty = 0;  // the one-shot form wants a key pointer even for no key
  HMAC(md, key.empty() ? &kEmpty : U8(key.data()), static_cast<int>(key.size()), U8(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  // The buffer starts at the largest digest size and is cut to what was written: 16 bytes for MD5,
  // 20 for SHA-1.
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, std::span<const std::byte> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace

Bytes HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data) { return Hmac(EVP_md5(), key, data); }
Bytes HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data) { return Hmac(EVP_sha1(), key, data); }
Bytes MD5Sum(std::span<const std::byte> data) { return Digest(EVP_md5(), data); }
Bytes SHA1Sum(std::span<const std::byte> data) { return Digest(EVP_sha1(), data); }

// The inner call with a null buffer returns zlib's starting value, which is 0 here and 1 for
// Adler-32. Empty input therefore yields that value.
uint32_t Crc32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), U8(data.data()), static_cast<uInt>(data.size())));
}
uint32_t Adler32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(::adler32(::adler32(0, nullptr, 0), U8(data.data()), static_cast<uInt>(data.size())));
}

// The result is the sum of the new and the previous second word, modulo 2^64. From the state {1,
// 2}, x becomes 0x800001 and then 0x800043; the state is now {2, 0x800043} and 0x800045 is
// returned. An all-zero state stays zero.
uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

namespace {
std::array<std::byte, 16> SeedBlock(std::span<const std::byte> in) {
  std::array<std::byte, 16> b{};
  std::copy_n(in.begin(), std::min<size_t>(16, in.size()), b.begin());
  return b;
}
uint64_t LE64(const std::byte* p) {
  uint64_t v = 0;
  // Starting at the highest byte makes the result independent of the host's byte order.
  for (int i = 7; i >= 0; --i) v = v << 8 | uint64_t(p[i]);
  return v;
}
}  // namespace

void XorShift128Plus::InitFromBin(std::span<const std::byte> in) {
  const auto b = SeedBlock(in);
  s = {LE64(b.data()), LE64(b.data() + 8)};
}

void XorShift128Plus::InitFromBinAndLength(std::span<const std::byte> in, size_t length) {
  auto b = SeedBlock(in);
  // The length replaces seed bytes before the state is loaded. Length 0x1234 stores 0x34 and then
  // 0x12, and higher bits are dropped.
  b[0] = std::byte(length);
  b[1] = std::byte(length >> 8);
  s = {LE64(b.data()), LE64(b.data() + 8)};
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace ferrox::transport::ssr::tools
