/*
 * Formats, parses and makes UUIDs as 16 bytes in the order they are printed. Each generator fills
 * the bytes first and calls SetVersion last, since that overwrites the six bits that mark version
 * and variant. NewUUIDV6 keeps its last timestamp and a clock sequence for the whole process under
 * a mutex. UUIDMap joins parsing and hashing, so text that is not a UUID still gets one.
 */
#include "common/utils/uuid.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/evp.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/utils/fastrand.hpp"

namespace ferrox::common::utils {
namespace {

// 100 ns ticks from 1582-10-15 (the Gregorian reform) to 1970-01-01.
constexpr uint64_t kEpochTicks = 0x01B21DD213814000;

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SetVersion(UUID& u, int version) {
  // Only the high four bits of byte 6 and the top two of byte 8 change: version 4 turns 0xab in
  // byte 6 into 0x4b.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

Error FormatError(std::string_view text) { return Error::Format("uuid: invalid UUID format {}", Quote(text)); }

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  // Lengths 34 and 38 are the 32 and 36 character forms in braces, 41 and 45 the same forms after
  // a nine-character prefix. Past the switch, s holds 32 or 36 characters.
  switch (s.size()) {
    case 32:
    case 36:
      break;
    case 34:
    case 38:
      if (s.front() != '{' || s.back() != '}') return FormatError(text);
      s = s.substr(1, s.size() - 2);
      break;
    case 41:
    case 45:
      if (s.substr(0, 9) != "urn:uuid:") return FormatError(text);
      s = s.substr(9);
      break;
    default:
      return Error::Format("uuid: incorrect UUID length {} in string {}", text.size(), Quote(text));
  }
  const bool hyphens = s.size() == 36;
  if (hyphens && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return FormatError(text);
  UUID u;
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int v = HexNibble(s[i]);
    if (v < 0) return FormatError(text);
    // The two digits of a byte shift it by eight bits in all, high digit first.
    u.bytes[digit / 2] = static_cast<uint8_t>(u.bytes[digit / 2] << 4 | v);
    ++digit;
  }
  return u;
}

UUID NewUUIDV4() {
  UUID u;
  UnsafeRandRead(u.bytes);
  SetVersion(u, 4);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::copy(digest, digest + 16, u.bytes.begin());
  SetVersion(u, 5);
  return u;
}

UUID NewUUIDV6() {
  static std::mutex mu;
  static uint64_t last_ticks = 0;
  static uint16_t clock_seq = static_cast<uint16_t>(FastRand64());

  const Time now = GetClock().Now();
  uint64_t ticks = static_cast<uint64_t>(now.Unix()) * 10000000 + static_cast<uint64_t>(now.Nanosecond() / 100) +
                   kEpochTicks;
  uint16_t seq;
  {
    std::lock_guard lock(mu);
    // When the clock stands still or steps back, a new sequence number keeps the UUIDs apart
    // although their ticks may repeat.
    if (ticks <= last_ticks) ++clock_seq;
    last_ticks = ticks;
    // Copied under the lock, so a later call's increment cannot alter this UUID.
    seq = clock_seq;
  }
  UUID u;
  ticks &= (uint64_t{1} << 60) - 1;
  const uint64_t high = ticks >> 12;  // 48 bits: time_high and time_mid
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
  // The low 12 bits of the ticks go here and in byte 7, leaving the high four bits of byte 6 for
  // the version.
  u.bytes[6] = static_cast<uint8_t>((ticks >> 8) & 0x0f);
  u.bytes[7] = static_cast<uint8_t>(ticks);
  // SetVersion replaces the top two bits of this byte, so 14 bits of seq remain.
  u.bytes[8] = static_cast<uint8_t>(seq >> 8);
  u.bytes[9] = static_cast<uint8_t>(seq);
  UnsafeRandRead(std::span(u.bytes).subspan(10));
  SetVersion(u, 6);
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto parsed = UUID::Parse(text)) return *parsed;
  // The namespace is fixed, so equal texts give equal UUIDs in every run.
  return NewUUIDV5(UUID{}, text);
}

}  // namespace ferrox::common::utils
