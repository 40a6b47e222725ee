/*
 * Reads the settings text, wraps X25519, generates keys and paces a padded message onto the wire.
 * ParseValue cuts a setting into mode, keys and padding text; ParsePadding turns that text into
 * triples, DrawPadding rolls them into lengths and gaps for one handshake, and WritePadded cuts
 * the message along them. The handshake's length arithmetic stands on the limits ParsePadding
 * sets, so the two must change together.
 */
#include "transport/vless/encryption.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/blake3.hpp"
#include "common/net/read_full.hpp"
#include "component/tls/engine/mlkem768.hpp"
#include "transport/vless/encryption_pieces.hpp"

namespace ferrox::transport::vless::encryption {

namespace pieces {

// Draws from lo up to but not including hi, so (0, 100) gives 0 to 99. An empty or reversed range
// returns lo, which also keeps the modulo from dividing by zero.
int64_t RandRange(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  uint64_t r;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(&r, 1)));
  return lo + static_cast<int64_t>(r % static_cast<uint64_t>(hi - lo));
}

// ---- X25519 ----

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::optional<Secret> X25519(std::span<const std::byte> private_key, std::span<const std::byte> peer) {
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(private_key).data(), private_key.size()),
           EVP_PKEY_free);
  PKey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(peer).data(), peer.size()), EVP_PKEY_free);
  if (!own || !other) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  Secret out;
  size_t len = out.size();
  // OpenSSL refuses a low-order peer (an all-zero result) here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> X25519Public(std::span<const std::byte> private_key) {
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(private_key).data(), private_key.size()),
           EVP_PKEY_free);
  Bytes pub(kX25519Size);
  size_t len = pub.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1) {
    return std::nullopt;
  }
  return pub;
}

const Error& ErrX25519() {
  static const Error e = Error::Sentinel("x25519: bad key or low-order point");
  return e;
}
const Error& ErrMlkemKey() {
  static const Error e = Error::Sentinel("mlkem768: invalid encapsulation key");
  return e;
}

// ---- settings ----

std::optional<Value> ParseValue(std::string_view text, size_t small_key, size_t large_key) {
  const auto fields = Split(text, '.');
  if (fields.size() < 4 || fields[0] != kScheme) return std::nullopt;
  Value v;
  if (fields[1] == "native") {
    v.mode = XorMode::kNative;
  } else if (fields[1] == "xorpub") {
    v.mode = XorMode::kXorPub;
  } else if (fields[1] == "random") {
    v.mode = XorMode::kRandom;
  } else {
    return std::nullopt;
  }
  v.third = fields[2];
  for (size_t i = 3; i < fields.size(); ++i) {
    const auto item = fields[i];
    if (item.size() < 20) {
      // Splitting on dots also split the padding setting, so short items are joined again:
      // 100-111-1111 and 50-0-3333 become 100-111-1111.50-0-3333 for ParsePadding.
      if (!v.padding.empty()) v.padding += '.';
      v.padding += item;
      continue;
    }
    auto raw = common::convert::Base64Decode(item, common::convert::Base64Alphabet::kRawURL);
    if (!raw || (raw->size() != small_key && raw->size() != large_key)) return std::nullopt;
    const auto* p = reinterpret_cast<const std::byte*>(raw->data());
    v.keys.emplace_back(p, p + raw->size());
  }
  return v;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed: 35x stops early and fails, as do an empty text and a value
  // past 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t RelaysLength(const std::vector<RelayKey>& keys) {
  size_t n = 0;
  for (const auto& k : keys) n += k.IsMlkem() ? mlkem::kCiphertextSize + 32 : kX25519Size + 32;
  // The last key has no next hash after it, hence the subtraction. An X25519 key before an ML-KEM
  // one takes 32 + 32 + 1088 = 1152 bytes. The list must not be empty, or the unsigned result
  // wraps; the 16-byte IV is not counted.
  return n - 32;
}

RelayKey MakeRelayKey(Bytes public_bytes) {
  RelayKey k;
  // Hashed first, because the move below empties the source.
  k.hash = Hash32(public_bytes);
  k.public_bytes = std::move(public_bytes);
  return k;
}

// ---- handshake pieces ----

Task<Error> WritePadded(common::net::Conn& conn, std::span<const std::byte> buf, size_t fixed,
                        const DrawnPadding& pad) {
  size_t pos = 0;
  for (size_t k = 0; k < pad.lens.size(); ++k) {
    // The fixed part rides with the first padding length. With fixed 1000, lengths 200, 0, 50 and
    // gaps 40, 10 this writes 1200 bytes, waits 40 ms, writes nothing, waits 10 ms and writes 50.
    // buf must hold at least fixed plus all lengths.
    const size_t n = pad.lens[k] + (k == 0 ? fixed : 0);
    if (n > 0) {
      IoResult r = co_await conn.Write(buf.subspan(pos, n));
      if (r.err) co_return r.err;
      pos += n;
    }
    if (k < pad.gaps.size() && pad.gaps[k] > 0) {
      const Clock& clock = GetClock();
      co_await clock.WaitUntil(clock.Monotonic() + std::chrono::milliseconds(pad.gaps[k]));
    }
  }
  if (pos < buf.size()) {
    IoResult r = co_await conn.Write(buf.subspan(pos));
    if (r.err) co_return r.err;
  }
  co_return Error{};
}

Task<Result<Bytes>> ReadN(common::net::Conn& conn, size_t n) {
  Bytes b(n);
  IoResult r = co_await common::net::ReadFull(conn, b);
  if (r.err) co_return r.err;
  co_return b;
}

}  // namespace pieces

using namespace pieces;

// ---- padding ----

Result<Padding> ParsePadding(std::string_view spec) {
  Padding out;
  if (spec.empty()) return out;
  int64_t total = 0;
  const auto items = Split(spec, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    const auto parts = Split(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Error::Format("invalid padding lenth/gap parameter: {}", items[i]);
    }
    PaddingItem item;
    int64_t* fields[] = {&item.p, &item.a, &item.b};
    for (size_t f = 0; f < 3; ++f) {
      auto n = ParseDecimal(parts[f]);
      if (!n) return Error::Format("padding: not a decimal number: {}", parts[f]);
      *fields[f] = *n;
    }
    // Probability 100 makes DrawPadding draw this length every time, and 35 leaves room for the
    // sealed length field (18 bytes), a 16-byte tag and one byte of padding. The client subtracts
    // 34 from the total, which would wrap if it were smaller.
    if (i == 0 && (item.p < 100 || item.a < 35 || item.b < 35)) {
      return Error::New("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
      // Even items are lengths, odd ones gaps. The sum takes each length's larger bound, so no
      // draw can exceed it; 65553 less the 18-byte length field is 65535, the most its 16 bits can
      // state.
      total += std::max(item.a, item.b);
      if (total > kMaxPaddingTotal) return Error::New("total padding length must not be larger than 65553");
      out.lens.push_back(item);
    } else {
      out.gaps.push_back(item);
    }
  }
  return out;
}

DrawnPadding DrawPadding(const Padding& padding) {
  static const Padding kDefault{{{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}};
  const Padding& p = padding.lens.empty() ? kDefault : padding;
  auto draw = [](const PaddingItem& it) -> int64_t {
    // The roll is 0 to 99, so P = 100 is not skipped, while P = 75 gives zero on rolls 76 to 99.
    if (RandRange(0, 100) > it.p) return 0;
    // The bounds may come in either order and the larger is not reached: 111 and 1111 give 111 to
    // 1110.
    return RandRange(std::min(it.a, it.b), std::max(it.a, it.b));
  };
  DrawnPadding d;
  for (const auto& it : p.lens) {
    d.lens.push_back(static_cast<size_t>(draw(it)));
    d.total += d.lens.back();
  }
  for (const auto& it : p.gaps) d.gaps.push_back(draw(it));
  return d;
}

// ---- keys ----

KeyPair GenerateX25519() {
  KeyPair kp;
  kp.private_key.resize(kX25519Size);
  common::frame::RandomBytes(kp.private_key);
  kp.public_key = *X25519Public(kp.private_key);
  return kp;
}

KeyPair GenerateMlkem768() {
  KeyPair kp;
  kp.private_key.resize(kSeedSize);
  common::frame::RandomBytes(kp.private_key);
  const auto seed = U8(kp.private_key);
  // The 64-byte seed itself is kept as the private key, since its two halves expand to the same
  // key pair each time.
  const auto keys = mlkem::GenerateKey(seed.first<32>(), seed.subspan<32, 32>());
  kp.public_key.assign(B(keys.encapsulation_key).begin(), B(keys.encapsulation_key).end());
  return kp;
}

std::string EncodeKey(std::span<const std::byte> key) {
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                       common::convert::Base64Alphabet::kRawURL);
}

}  // namespace ferrox::transport::vless::encryption
