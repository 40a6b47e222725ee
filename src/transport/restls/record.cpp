/*
 * Builds and checks the MACed records that carry the stream after the handshake, derives the
 * secret and the handshake proofs, and parses the script that sizes the records. SealRecord and
 * OpenRecord mirror each other: both feed server random, direction and counter into two keyed
 * BLAKE3 MACs, one masking the 4 field bytes, the other covering header, fields and body. The
 * counter is passed in, not kept here, so both ends must step theirs alike or verification fails.
 */
#include "transport/restls/record.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/thread_engine.hpp"
#include "common/frame/aead.hpp"
#include "common/frame/blake3.hpp"

namespace ferrox::transport::restls {
namespace {

constexpr std::string_view kSecretContext = "restls-traffic-key";
// Each direction has its own label in the MAC, so a record sent back to its sender does not verify
// there.
constexpr std::string_view kToServerMagic = "client-to-server";
constexpr std::string_view kToClientMagic = "server-to-client";

std::span<const std::byte> TextBytes(std::string_view s) { return std::as_bytes(std::span(s)); }

void PutU64(uint64_t v, std::byte* p) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
uint64_t GetU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint64_t(p[i]);
  return v;
}

// server random || magic || counter: the prefix of both MACs of a record.
struct Prefix {
  const RecordKey& key;
  std::array<std::byte, 8> counter;
  Prefix(const RecordKey& k, uint64_t c) : key(k) { PutU64(c, counter.data()); }
  std::span<const std::byte> Magic() const {
    return TextBytes(key.direction == Direction::kToServer ? kToServerMagic : kToClientMagic);
  }
};

// The mask depends on up to 32 leading body bytes, so the body must be final before this runs;
// OpenRecord gets the same mask from the received body.
std::array<std::byte, 4> FieldMask(const Prefix& p, std::span<const std::byte> body) {
  std::array<std::byte, 4> mask;
  Mac(*p.key.secret, {p.key.server_random, p.Magic(), p.counter, body.first(std::min<size_t>(32, body.size()))},
      mask);
  return mask;
}

// Takes the fields already masked, as they travel, so the opener can verify before it unmasks. An
// empty `finished` adds nothing; after TLS 1.3 the client passes its Finished with the first
// record only, tying the stream to that handshake.
std::array<std::byte, 8> Auth(const Prefix& p, std::span<const std::byte> finished, std::span<const std::byte> header,
                              std::span<const std::byte> fields, std::span<const std::byte> body) {
  std::array<std::byte, 8> auth;
  Mac(*p.key.secret, {p.key.server_random, p.Magic(), p.counter, finished, header, fields, body}, auth);
  return auth;
}

uint32_t Draw(uint32_t below) {
  // Without this, below - 1 would wrap to 4294967295 and a line with no range would draw from all
  // 32-bit values.
  if (below == 0) return 0;
  return std::uniform_int_distribution<uint32_t>(0, below - 1)(ThreadEngine<std::mt19937>());
}

}  // namespace

Secret DeriveSecret(std::string_view password) {
  Secret s;
  common::frame::Blake3DeriveKey(kSecretContext, TextBytes(password), s);
  return s;
}

void Mac(const Secret& secret, std::initializer_list<std::span<const std::byte>> parts, std::span<std::byte> out) {
  common::frame::Blake3 h{std::span<const std::byte, 32>(secret)};
  for (auto part : parts) h.Update(part);
  std::array<std::byte, 32> full;
  h.Finalize(full);
  std::copy_n(full.begin(), std::min(out.size(), full.size()), out.begin());
}

std::array<std::byte, 16> HelloAuth(const Secret& secret, std::span<const KeyShareEntry> shares,
                                    std::span<const std::span<const std::byte>> psk_identities) {
  common::frame::Blake3 h{std::span<const std::byte, 32>(secret)};
  for (const auto& s : shares) {
    // High byte first. The order of shares and identities changes the result, so both ends must
    // walk them in the same order.
    const std::byte group[2] = {std::byte(s.group >> 8), std::byte(s.group)};
    h.Update(group);
    h.Update(s.key);
  }
  for (auto id : psk_identities) h.Update(id);
  std::array<std::byte, 16> out;
  h.Finalize(out);
  return out;
}

std::array<std::byte, 16> ServerMask(const Secret& secret, std::span<const std::byte> server_random) {
  std::array<std::byte, 16> out;
  Mac(secret, {server_random}, out);
  return out;
}

void SealRecord(const RecordKey& key, uint64_t counter, std::span<const std::byte> finished,
                std::optional<uint64_t> explicit_nonce, std::span<const std::byte> data, size_t padding_len,
                Command command, std::vector<std::byte>& out, std::span<const std::byte> padding) {
  const size_t nonce_len = explicit_nonce ? kExplicitNonceSize : 0;
  const size_t body_len = data.size() + padding_len;
  // Without a nonce, 5 data bytes and 95 of padding give 12 + 100 = 112, written below as 00 70.
  const size_t payload = nonce_len + kRestlsHeaderSize + body_len;
  // Appending lets several records leave in one write. The resize may move the buffer, so pointers
  // are taken after it, and `data` and `padding` must not point into `out`.
  const size_t start = out.size();
  out.resize(start + kTlsHeaderSize + payload);
  std::byte* p = out.data() + start;
  p[0] = std::byte{0x17};
  p[1] = std::byte{0x03};
  p[2] = std::byte{0x03};
  p[3] = std::byte(payload >> 8);
  p[4] = std::byte(payload);
  if (explicit_nonce) PutU64(*explicit_nonce, p + kTlsHeaderSize);
  const size_t header_len = kTlsHeaderSize + nonce_len;
  std::byte* fields = p + header_len + 8;
  std::byte* body = fields + 4;
  if (!data.empty()) std::memcpy(body, data.data(), data.size());
  // The caller's padding is used only when its length matches exactly; otherwise random bytes fill
  // the space.
  if (padding.size() == padding_len) {
    if (padding_len) std::memcpy(body + data.size(), padding.data(), padding_len);
  } else {
    common::frame::RandomBytes(std::span(body + data.size(), padding_len));
  }
  const Prefix prefix(key, counter);
  const auto mask = FieldMask(prefix, std::span(body, body_len));
  fields[0] = std::byte(data.size() >> 8) ^ mask[0];
  fields[1] = std::byte(data.size()) ^ mask[1];
  fields[2] = std::byte(command.respond ? 1 : 0) ^ mask[2];
  fields[3] = std::byte(command.count) ^ mask[3];
  const auto auth = Auth(prefix, finished, std::span(p, header_len), std::span(fields, 4), std::span(body, body_len));
  std::memcpy(p + header_len, auth.data(), auth.size());
}

Result<std::optional<OpenedRecord>> OpenRecord(const RecordKey& key, uint64_t counter,
                                               std::span<const std::byte> finished, bool explicit_nonce,
                                               std::span<const std::byte> record) {
  const size_t header_len = kTlsHeaderSize + (explicit_nonce ? kExplicitNonceSize : 0);
  // None means the record is not one of ours; the client then opens it with the TLS session as one
  // relayed from the handshake server.
  if (record.size() < header_len + kRestlsHeaderSize || record[0] != std::byte{0x17}) return std::nullopt;
  // The nonce runs one ahead of the counter: record 0 must carry 1.
  if (explicit_nonce && GetU64(record.data() + kTlsHeaderSize) != counter + 1) return std::nullopt;
  const auto auth = record.subspan(header_len, 8);
  const auto fields = record.subspan(header_len + 8, 4);
  const auto body = record.subspan(header_len + kRestlsHeaderSize);
  const Prefix prefix(key, counter);
  const auto want = Auth(prefix, finished, record.first(header_len), fields, body);
  if (!std::equal(want.begin(), want.end(), auth.begin())) return std::nullopt;
  const auto mask = FieldMask(prefix, body);
  const size_t data_len = size_t(fields[0] ^ mask[0]) << 8 | size_t(fields[1] ^ mask[1]);
  const uint8_t kind = uint8_t(fields[2] ^ mask[2]);
  // The MAC has already matched here, so a bad length or command is an error, not a foreign
  // record.
  if (data_len > body.size()) return Error::New("restls: record data length past its end");
  if (kind > 1) return Error::New("restls: unknown record command");
  return OpenedRecord{.data_offset = header_len + kRestlsHeaderSize,
                      .data_len = data_len,
                      .command = {.respond = kind == 1, .count = uint8_t(fields[3] ^ mask[3])}};
}

// The upper end is exclusive: base 300 with range 100 gives 300 to 399, drawn afresh at each call.
size_t ScriptLine::Target() const { return base + Draw(range); }

Result<std::vector<ScriptLine>> ParseScript(std::string_view text) {
  std::string s;
  for (char c : text.empty() ? kDefaultScript : text) {
    if (c != ' ') s.push_back(c);
  }
  const Error invalid = Error::New("invalid restls script");
  std::vector<ScriptLine> lines;
  size_t i = 0;
  // No digits read as 0, which lets an item start with '<'. The cap stops long numbers before they
  // can overflow.
  auto number = [&](uint64_t& v) {
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + uint64_t(s[i++] - '0');
      if (v > 1000000) return false;
    }
    return true;
  };
  while (i <= s.size()) {
    const size_t begin = i;
    uint64_t base = 0, range = 0, responses = 0;
    if (!number(base)) return invalid;
    char kind = 0;
    if (i < s.size() && (s[i] == '~' || s[i] == '?')) {
      kind = s[i++];
      if (!number(range)) return invalid;
    }
    bool respond = false;
    if (i < s.size() && s[i] == '<') {
      ++i;
      respond = true;
      if (!number(responses)) return invalid;
    }
    if (i < s.size() && s[i] != ',') return invalid;
    if (base + range > 32768 || responses > 127) return invalid;
    // Empty items, such as one after a trailing comma, are skipped.
    if (i > begin) {
      ScriptLine line{.base = uint32_t(base), .range = uint32_t(range)};
      // '?' draws once, at parse time, and fixes the size from then on, while '~' leaves the draw
      // to Target: 200?100 may become base 250, range 0.
      if (kind == '?') {
        line.base += Draw(line.range);
        line.range = 0;
      }
      if (respond) line.responses = uint8_t(responses);
      lines.push_back(line);
    }
    ++i;
  }
  return lines;
}

// Gives 19 to 118 bytes.
size_t FakePaddingLength() { return 19 + Draw(100); }

}  // namespace ferrox::transport::restls
