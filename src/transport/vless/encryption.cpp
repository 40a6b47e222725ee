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

namespace ferrox::transport::vless::encryption {

namespace mlkem = component::tls::engine::mlkem768;

namespace {

constexpr std::string_view kScheme = "mlkem768x25519plus";
constexpr size_t kX25519Size = 32;
constexpr size_t kSeedSize = 64;
constexpr size_t kClientKeysSize = mlkem::kEncapsulationKeySize + kX25519Size;  // 1216
constexpr size_t kServerKeysSize = mlkem::kCiphertextSize + kX25519Size;        // 1120
constexpr size_t kClientFixed = 16 + 18 + (kClientKeysSize + kTagSize);          // without R and padding: 1266
constexpr size_t kServerFixed = kServerKeysSize + kTagSize + 16 + kTagSize;      // 1168
constexpr size_t kTicketSize = 16;
constexpr size_t kSealedTicket = kTicketSize + kTagSize;
constexpr int64_t kMaxTicketLifetime = 0xFFFF;  // the ticket carries it in two bytes
constexpr int64_t kMaxPaddingTotal = 65553;

using Secret = std::array<std::byte, 32>;

std::span<const uint8_t> U8(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
std::span<const std::byte> B(std::span<const uint8_t> b) { return std::as_bytes(b); }

// Uniform in [lo, hi).
int64_t RandRange(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  uint64_t r;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(&r, 1)));
  return lo + static_cast<int64_t>(r % static_cast<uint64_t>(hi - lo));
}

std::array<std::byte, 32> Hash32(std::span<const std::byte> data) {
  std::array<std::byte, 32> h;
  common::frame::Blake3Hash(data, h);
  return h;
}

void PutU16(std::span<std::byte> at, size_t v) {
  at[0] = std::byte(v >> 8 & 0xFF);
  at[1] = std::byte(v & 0xFF);
}
size_t GetU16(std::span<const std::byte> at) {
  return std::to_integer<size_t>(at[0]) << 8 | std::to_integer<size_t>(at[1]);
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

struct Value {
  XorMode mode = XorMode::kNative;
  std::string_view third;
  std::vector<Bytes> keys;
  std::string padding;
};

// The shared grammar; nullopt for any malformed value.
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
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t RelaysLength(const std::vector<RelayKey>& keys) {
  size_t n = 0;
  for (const auto& k : keys) n += k.IsMlkem() ? mlkem::kCiphertextSize + 32 : kX25519Size + 32;
  return n - 32;
}

RelayKey MakeRelayKey(Bytes public_bytes) {
  RelayKey k;
  k.hash = Hash32(public_bytes);
  k.public_bytes = std::move(public_bytes);
  return k;
}

// ---- handshake pieces ----

// Writes `buf` in the drawn pieces: `fixed` bytes with the first length, then each further length
// on its own, waiting the drawn gap after each.
Task<Error> WritePadded(common::net::Conn& conn, std::span<const std::byte> buf, size_t fixed,
                        const DrawnPadding& pad) {
  size_t pos = 0;
  for (size_t k = 0; k < pad.lens.size(); ++k) {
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

Bytes Concat(std::span<const std::byte> a, std::span<const std::byte> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::span<const std::byte, 16> Iv16(std::span<const std::byte> b) { return b.first<16>(); }

}  // namespace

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
    if (i == 0 && (item.p < 100 || item.a < 35 || item.b < 35)) {
      return Error::New("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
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
    if (RandRange(0, 100) > it.p) return 0;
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
  const auto keys = mlkem::GenerateKey(seed.first<32>(), seed.subspan<32, 32>());
  kp.public_key.assign(B(keys.encapsulation_key).begin(), B(keys.encapsulation_key).end());
  return kp;
}

std::string EncodeKey(std::span<const std::byte> key) {
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                       common::convert::Base64Alphabet::kRawURL);
}

// ---- client ----

Result<ClientInstancePtr> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return ClientInstancePtr{};
  auto invalid = [&] { return Error::Format("invaild vless encryption value: {}", text); };
  auto v = ParseValue(text, kX25519Size, mlkem::kEncapsulationKeySize);
  if (!v) return invalid();
  uint32_t seconds = 0;
  if (v->third == "0rtt") {
    seconds = 1;
  } else if (v->third != "1rtt") {
    return invalid();
  }
  auto made = ClientInstance::New(v->keys, v->mode, seconds, v->padding);
  if (!made) return Error::Wrap("failed to use encryption", made.error());
  return *made;
}

Result<ClientInstancePtr> ClientInstance::New(const std::vector<Bytes>& keys, XorMode mode, uint32_t seconds,
                                              std::string_view padding) {
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  auto parsed = TRY(ParsePadding(padding));
  auto c = ClientInstancePtr(new ClientInstance());
  for (const auto& k : keys) {
    if (k.size() == mlkem::kEncapsulationKeySize) {
      mlkem::Encapsulation probe;
      if (!mlkem::Encapsulate(U8(k), probe)) return ErrMlkemKey();
    }
    c->keys_.push_back(MakeRelayKey(k));
  }
  c->relays_length_ = RelaysLength(c->keys_);
  c->mode_ = mode;
  c->seconds_ = seconds;
  c->padding_ = std::move(parsed);
  c->use_aes_ = HardwareAES();
  return c;
}

bool ClientInstance::HasTicket() {
  std::shared_lock lock(mu_);
  return seconds_ != 0 && GetClock().Now().Unix() < expire_;
}

void ClientInstance::ExpireTicket(const Bytes& united_key) {
  std::unique_lock lock(mu_);
  if (std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin())) expire_ = GetClock().Now().Unix();
}

Task<Result<common::net::ConnPtr>> ClientInstance::Handshake(common::net::ConnPtr carrier) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  const bool use_aes = use_aes_;
  const DrawnPadding pad = DrawPadding(padding_);
  const size_t r_len = relays_length_;
  Bytes buf(r_len + pad.total + kClientFixed);
  common::frame::RandomBytes(std::span(buf).first(16));
  const auto iv = Iv16(buf);

  // The relay section: each key's public value, chained to the next key's hash.
  Secret last{};
  size_t off = 16;
  std::unique_ptr<MaskStream> chain;
  for (size_t j = 0; j < keys_.size(); ++j) {
    const RelayKey& k = keys_[j];
    size_t len = 0;
    if (k.IsMlkem()) {
      mlkem::Encapsulation e;
      if (!mlkem::Encapsulate(U8(k.public_bytes), e)) co_return ErrMlkemKey();
      len = e.ciphertext.size();
      std::memcpy(buf.data() + off, e.ciphertext.data(), len);
      std::memcpy(last.data(), e.shared_secret.data(), last.size());
    } else {
      const KeyPair eph = GenerateX25519();
      auto s = X25519(eph.private_key, k.public_bytes);
      if (!s) co_return ErrX25519();
      len = kX25519Size;
      std::memcpy(buf.data() + off, eph.public_key.data(), len);
      last = *s;
    }
    auto v = std::span(buf).subspan(off, len);
    if (mode_ != XorMode::kNative) MaskStream(k.public_bytes, iv).Apply(v);
    if (chain) chain->Apply(v.first(32));
    off += len;
    if (j + 1 < keys_.size()) {
      chain = std::make_unique<MaskStream>(last, iv);
      auto h = std::span(buf).subspan(off, 32);
      std::memcpy(h.data(), keys_[j + 1].hash.data(), 32);
      chain->Apply(h);
      off += 32;
    }
  }
  AeadState relay(iv, last, use_aes);

  std::optional<std::array<std::byte, 64>> pfs;
  std::array<std::byte, kTicketSize> ticket;
  if (seconds_ != 0) {
    std::shared_lock lock(mu_);
    if (GetClock().Now().Unix() < expire_) {
      pfs = pfs_key_;
      ticket = ticket_;
    }
  }

  if (pfs) {
    // 0-RTT: the ticket's key material, the hello leaving with the first record.
    Bytes united = Concat(*pfs, last);
    PutU16(std::span(buf).subspan(off), kTicketSize + 16);
    relay.Seal(std::span(buf).subspan(off, 18), 2);
    off += 18;
    std::memcpy(buf.data() + off, ticket.data(), kTicketSize);
    relay.Seal(std::span(buf).subspan(off, kSealedTicket), kTicketSize);
    const auto sealed_ticket = std::span<const std::byte>(buf).subspan(off, kSealedTicket);
    off += kSealedTicket;
    common::net::ConnPtr conn = carrier;
    if (mode_ == XorMode::kRandom) {
      conn = std::make_shared<XorConn>(conn, XorConn::Direction{std::make_unique<MaskStream>(united, iv), off},
                                       XorConn::Direction{nullptr, 16}, united);
    }
    conn = std::make_shared<PreWriteConn>(conn, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(off)));
    CommonConn::Setup s{.conn = std::move(conn), .use_aes = use_aes, .united_key = united};
    s.aead.emplace(sealed_ticket, united, use_aes);
    s.peer_prefix = 16;
    s.on_refused = [self = weak_from_this(), united]() -> Error {
      if (auto c = self.lock()) c->ExpireTicket(united);
      return Error::New("new handshake needed");
    };
    co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
  }

  // The full form: fresh ML-KEM-768 and X25519 keys.
  PutU16(std::span(buf).subspan(off), kClientKeysSize + kTagSize);
  relay.Seal(std::span(buf).subspan(off, 18), 2);
  off += 18;
  const auto kem = mlkem::GenerateKey();
  const KeyPair x = GenerateX25519();
  Bytes own_keys = Concat(B(kem.encapsulation_key), x.public_key);
  std::memcpy(buf.data() + off, own_keys.data(), own_keys.size());
  relay.Seal(std::span(buf).subspan(off, kClientKeysSize + kTagSize), kClientKeysSize);
  off += kClientKeysSize + kTagSize;
  PutU16(std::span(buf).subspan(off), pad.total - 18);
  relay.Seal(std::span(buf).subspan(off, 18), 2);
  off += 18;
  relay.Seal(std::span(buf).subspan(off, pad.total - 18), pad.total - 34);
  if (Error e = co_await WritePadded(*carrier, buf, r_len + kClientFixed, pad)) co_return e;

  CO_TRY(Bytes server_keys, co_await ReadN(*carrier, kServerKeysSize + kTagSize));
  if (!relay.OpenFixed(server_keys)) co_return common::frame::ErrOpen();
  server_keys.resize(kServerKeysSize);
  std::array<uint8_t, 32> kem_secret;
  if (!mlkem::Decapsulate(kem.decapsulation_key, U8(server_keys).first(mlkem::kCiphertextSize), kem_secret)) {
    co_return Error::New("mlkem768: bad ciphertext");
  }
  auto x_secret = X25519(x.private_key, std::span(server_keys).subspan(mlkem::kCiphertextSize));
  if (!x_secret) co_return ErrX25519();
  std::array<std::byte, 64> pfs_key;
  std::memcpy(pfs_key.data(), kem_secret.data(), 32);
  std::memcpy(pfs_key.data() + 32, x_secret->data(), 32);
  Bytes united = Concat(pfs_key, last);
  AeadState aead(own_keys, united, use_aes);
  AeadState peer(server_keys, united, use_aes);

  CO_TRY(Bytes got_ticket, co_await ReadN(*carrier, kSealedTicket));
  if (!peer.Open(got_ticket)) co_return common::frame::ErrOpen();
  const auto lifetime = static_cast<int64_t>(GetU16(got_ticket));
  if (seconds_ != 0 && lifetime != 0) {
    std::unique_lock lock(mu_);
    expire_ = GetClock().Now().Unix() + lifetime;
    pfs_key_ = pfs_key;
    std::memcpy(ticket_.data(), got_ticket.data(), kTicketSize);
  }
  CO_TRY(Bytes padding_len, co_await ReadN(*carrier, 18));
  if (!peer.Open(padding_len)) co_return common::frame::ErrOpen();
  const size_t server_padding = GetU16(padding_len);

  common::net::ConnPtr conn = carrier;
  if (mode_ == XorMode::kRandom) {
    conn = std::make_shared<XorConn>(
        conn, XorConn::Direction{std::make_unique<MaskStream>(united, iv), 0},
        XorConn::Direction{std::make_unique<MaskStream>(united, Iv16(got_ticket)), server_padding});
  }
  CommonConn::Setup s{.conn = std::move(conn), .use_aes = use_aes, .united_key = united};
  s.aead.emplace(std::move(aead));
  s.peer_aead.emplace(std::move(peer));
  s.peer_prefix = server_padding;
  co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

// ---- server ----

Result<ServerInstancePtr> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return ServerInstancePtr{};
  auto invalid = [&] { return Error::Format("invaild vless decryption value: {}", text); };
  auto v = ParseValue(text, kX25519Size, kSeedSize);
  if (!v) return invalid();
  std::string_view life = v->third;
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  const auto bounds = Split(life, '-');
  if (bounds.size() > 2) return invalid();
  auto from = ParseDecimal(bounds[0]);
  auto to = bounds.size() == 2 ? ParseDecimal(bounds[1]) : std::optional<int64_t>(0);
  if (!from || !to) return invalid();
  if (*from > kMaxTicketLifetime || *to > kMaxTicketLifetime) {
    return Error::Wrap("failed to use decryption",
                       Error::Format("ticket lifetime must not be larger than {} seconds", kMaxTicketLifetime));
  }
  auto made = ServerInstance::New(v->keys, v->mode, *from, *to, v->padding);
  if (!made) return Error::Wrap("failed to use decryption", made.error());
  return *made;
}

Result<ServerInstancePtr> ServerInstance::New(const std::vector<Bytes>& keys, XorMode mode, int64_t seconds_from,
                                              int64_t seconds_to, std::string_view padding) {
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  auto parsed = TRY(ParsePadding(padding));
  auto s = ServerInstancePtr(new ServerInstance());
  for (const auto& k : keys) {
    if (k.size() == kSeedSize) {
      const auto seed = U8(k);
      const auto pair = mlkem::GenerateKey(seed.first<32>(), seed.subspan<32, 32>());
      RelayKey rk = MakeRelayKey(Bytes(B(pair.encapsulation_key).begin(), B(pair.encapsulation_key).end()));
      rk.private_key.assign(B(pair.decapsulation_key).begin(), B(pair.decapsulation_key).end());
      s->keys_.push_back(std::move(rk));
    } else {
      auto pub = X25519Public(k);
      if (!pub) return ErrX25519();
      RelayKey rk = MakeRelayKey(std::move(*pub));
      rk.private_key = k;
      s->keys_.push_back(std::move(rk));
    }
  }
  s->relays_length_ = RelaysLength(s->keys_);
  s->mode_ = mode;
  s->seconds_from_ = seconds_from;
  s->seconds_to_ = seconds_to;
  s->padding_ = std::move(parsed);
  return s;
}

void ServerInstance::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  lasts_.clear();
  tickets_.clear();
  sessions_.clear();
}

size_t ServerInstance::SessionCount() {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void ServerInstance::Sweep(int64_t now) {
  // Every minute that has come is processed, also when no handshake ran in it: a session goes in
  // the minute two above that in which the longest lifetime after its issue ends.
  const int64_t minute = now / 60;
  if (minute == swept_minute_) return;
  swept_minute_ = minute;
  while (!lasts_.empty() && lasts_.begin()->first <= minute) {
    const std::string last = lasts_.begin()->second;
    lasts_.erase(lasts_.begin());
    while (!tickets_.empty()) {
      const std::string t = std::move(tickets_.front());
      tickets_.pop_front();
      sessions_.erase(t);
      if (t == last) break;
    }
  }
}

Task<Result<common::net::ConnPtr>> ServerInstance::Handshake(common::net::ConnPtr conn) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  CO_TRY(Bytes hello, co_await ReadN(*conn, 16 + relays_length_));
  const auto iv = Iv16(hello);

  Secret last{};
  size_t off = 16;
  std::unique_ptr<MaskStream> chain;
  for (size_t j = 0; j < keys_.size(); ++j) {
    const RelayKey& k = keys_[j];
    const size_t len = k.IsMlkem() ? mlkem::kCiphertextSize : kX25519Size;
    auto v = std::span(hello).subspan(off, len);
    if (chain) chain->Apply(v.first(32));
    if (mode_ != XorMode::kNative) MaskStream(k.public_bytes, iv).Apply(v);
    if (k.IsMlkem()) {
      std::array<uint8_t, 32> s;
      if (!mlkem::Decapsulate(U8(k.private_key), U8(v), s)) co_return Error::New("mlkem768: bad ciphertext");
      std::memcpy(last.data(), s.data(), 32);
    } else {
      if ((std::to_integer<uint8_t>(v[31]) & 0x80) != 0) {
        co_return Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto s = X25519(k.private_key, v);
      if (!s) co_return ErrX25519();
      last = *s;
    }
    off += len;
    if (j + 1 < keys_.size()) {
      chain = std::make_unique<MaskStream>(last, iv);
      auto h = std::span(hello).subspan(off, 32);
      chain->Apply(h);
      if (!std::equal(h.begin(), h.end(), keys_[j + 1].hash.begin())) {
        std::string shown = "[";
        for (size_t i = 0; i < h.size(); ++i) shown += fmt::format("{}{}", i ? " " : "", std::to_integer<unsigned>(h[i]));
        co_return Error::Format("unexpected hash32: {}]", shown);
      }
      off += 32;
    }
  }

  // The client's cipher shows in its first sealed block.
  CO_TRY(Bytes marker, co_await ReadN(*conn, 18));
  bool use_aes = true;
  std::optional<AeadState> relay(std::in_place, iv, last, true);
  Bytes copy = marker;
  if (!relay->Open(marker)) {
    use_aes = false;
    relay.emplace(iv, last, false);
    if (!relay->Open(copy)) co_return common::frame::ErrOpen();
    marker = copy;
  }
  const size_t length = GetU16(marker);

  if (length == kSealedTicket) {
    if (!KeepsTickets()) co_return Error::New("0-RTT is not allowed");
    CO_TRY(Bytes sealed, co_await ReadN(*conn, kSealedTicket));
    Bytes ticket = sealed;
    if (!relay->Open(ticket)) co_return common::frame::ErrOpen();
    const std::string key(reinterpret_cast<const char*>(ticket.data()), kTicketSize);
    std::shared_ptr<Session> session;
    {
      std::unique_lock lock(mu_);
      Sweep(GetClock().Now().Unix());
      if (auto it = sessions_.find(key); it != sessions_.end()) session = it->second;
    }
    if (!session) {
      Bytes noise(static_cast<size_t>(RandRange(1279, 2279)));
      do {
        common::frame::RandomBytes(noise);
      } while (!DecodeHeader(std::span(noise).first<kHeaderSize>()).err);
      co_await conn->Write(noise);
      co_return Error::New("expired ticket");
    }
    {
      std::lock_guard lock(session->mu);
      if (!session->seen.emplace(reinterpret_cast<const char*>(last.data()), last.size()).second) {
        co_return Error::New("replay detected");
      }
    }
    Bytes united = Concat(session->pfs_key, last);
    Bytes server_iv(16);
    common::frame::RandomBytes(server_iv);
    common::net::ConnPtr c = conn;
    if (mode_ == XorMode::kRandom) {
      c = std::make_shared<XorConn>(c, XorConn::Direction{std::make_unique<MaskStream>(united, Iv16(server_iv)), 16},
                                    XorConn::Direction{std::make_unique<MaskStream>(united, iv), 0});
    }
    c = std::make_shared<PreWriteConn>(c, server_iv);
    CommonConn::Setup s{.conn = std::move(c), .use_aes = use_aes, .united_key = united};
    s.aead.emplace(server_iv, united, use_aes);
    s.peer_aead.emplace(sealed, united, use_aes);
    co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
  }

  if (length < kClientKeysSize + kTagSize) co_return Error::New("too short length");
  CO_TRY(Bytes client_keys, co_await ReadN(*conn, length));
  if (!relay->Open(client_keys)) co_return common::frame::ErrOpen();
  client_keys.resize(kClientKeysSize);
  mlkem::Encapsulation enc;
  if (!mlkem::Encapsulate(U8(client_keys).first(mlkem::kEncapsulationKeySize), enc)) co_return ErrMlkemKey();
  const KeyPair x = GenerateX25519();
  auto x_secret = X25519(x.private_key, std::span(client_keys).subspan(mlkem::kEncapsulationKeySize));
  if (!x_secret) co_return ErrX25519();
  std::array<std::byte, 64> pfs_key;
  std::memcpy(pfs_key.data(), enc.shared_secret.data(), 32);
  std::memcpy(pfs_key.data() + 32, x_secret->data(), 32);
  Bytes key_block = Concat(B(enc.ciphertext), x.public_key);
  Bytes united = Concat(pfs_key, last);
  AeadState aead(key_block, united, use_aes);
  AeadState peer(client_keys, united, use_aes);

  std::array<std::byte, kTicketSize> ticket;
  common::frame::RandomBytes(ticket);
  int64_t lifetime = 0;
  if (seconds_to_ != 0) {
    lifetime = RandRange(std::min(seconds_from_, seconds_to_), std::max(seconds_from_, seconds_to_));
  } else {
    lifetime = RandRange(50, 100) * seconds_from_ / 100;
  }
  lifetime = std::clamp<int64_t>(lifetime, 0, kMaxTicketLifetime);
  PutU16(ticket, static_cast<size_t>(lifetime));
  if (lifetime > 0) {
    std::unique_lock lock(mu_);
    if (!closed_) {
      const int64_t now = GetClock().Now().Unix();
      Sweep(now);
      const std::string key(reinterpret_cast<const char*>(ticket.data()), ticket.size());
      lasts_[(now + std::max(seconds_from_, seconds_to_)) / 60 + 2] = key;
      tickets_.push_back(key);
      auto session = std::make_shared<Session>();
      session->pfs_key = pfs_key;
      sessions_[key] = std::move(session);
    }
  }

  const DrawnPadding pad = DrawPadding(padding_);
  Bytes reply(kServerFixed + pad.total);
  std::memcpy(reply.data(), key_block.data(), key_block.size());
  relay->SealFixed(std::span(reply).first(kServerKeysSize + kTagSize), kServerKeysSize);
  size_t at = kServerKeysSize + kTagSize;
  std::memcpy(reply.data() + at, ticket.data(), kTicketSize);
  aead.Seal(std::span(reply).subspan(at, kSealedTicket), kTicketSize);
  at += kSealedTicket;
  PutU16(std::span(reply).subspan(at), pad.total - 18);
  aead.Seal(std::span(reply).subspan(at, 18), 2);
  at += 18;
  aead.Seal(std::span(reply).subspan(at, pad.total - 18), pad.total - 34);
  if (Error e = co_await WritePadded(*conn, reply, kServerFixed, pad)) co_return e;

  CO_TRY(Bytes client_padding_len, co_await ReadN(*conn, 18));
  if (!relay->Open(client_padding_len)) co_return common::frame::ErrOpen();
  CO_TRY(Bytes client_padding, co_await ReadN(*conn, GetU16(client_padding_len)));
  if (!relay->Open(client_padding)) co_return common::frame::ErrOpen();

  common::net::ConnPtr c = conn;
  if (mode_ == XorMode::kRandom) {
    c = std::make_shared<XorConn>(c, XorConn::Direction{std::make_unique<MaskStream>(united, Iv16(ticket)), 0},
                                  XorConn::Direction{std::make_unique<MaskStream>(united, iv), 0});
  }
  CommonConn::Setup s{.conn = std::move(c), .use_aes = use_aes, .united_key = united};
  s.aead.emplace(std::move(aead));
  s.peer_aead.emplace(std::move(peer));
  co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

}  // namespace ferrox::transport::vless::encryption
