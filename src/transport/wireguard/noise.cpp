/*
 * Runs both sides of the handshake, along with the MACs, the cookie exchange, the transport seal
 * and the replay check. CreateInitiation leaves its chaining key, hash and ephemeral key in
 * InitiatorState; ConsumeInitiation arrives at the same two values and passes them to
 * CreateResponse through InitiationInfo, and ConsumeResponse picks up from the saved state. Both
 * ends must make the same Kdf and MixHash steps in the same order, because a difference makes the
 * next Open fail. The Consume functions do not check mac1, so callers run VerifyMac1 first.
 */
#include "transport/wireguard/noise.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace ferrox::transport::wireguard {

namespace {

std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Initial {
  Bytes32 ck;
  Bytes32 h;
};

// The starting chaining key and hash are the same for every handshake, so they are computed once,
// on first use. The key pair functions call this just for its side effect: sodium_init has to run
// before libsodium's random and curve functions are used.
const Initial& InitialState() {
  static const Initial init = [] {
    if (sodium_init() < 0) std::abort();
    Initial i;
    i.ck = Hash(Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
    i.h = Hash(i.ck, Text("WireGuard v1 zx2c4 Jason@zx2c4.com"));
    return i;
  }();
  return init;
}

// DH; false for a low-order point (all-zero result).
bool Dh(const Bytes32& priv, const Bytes32& pub, Bytes32& out) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

// The 12-byte nonce is four zero bytes and then the counter in little-endian order, so counter 1
// gives 00 00 00 00 01 followed by seven zeros.
void Nonce(uint64_t counter, uint8_t n[12]) {
  std::memset(n, 0, 4);
  StoreLE64(n + 4, counter);
}

// Writes plain.size() + 16 bytes to `out`, the last 16 being the tag. A key and counter pair must
// not be used for two messages; the handshake can pass counter 0 throughout because each of its
// keys comes fresh from Kdf and seals one field.
void Seal(const Bytes32& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out) {
  uint8_t n[12];
  Nonce(counter, n);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr, n,
                                            key.data());
}

bool Open(const Bytes32& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out) {
  uint8_t n[12];
  Nonce(counter, n);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), n, key.data()) == 0;
}

void MixHash(Bytes32& h, std::span<const uint8_t> data) { h = Hash(h, data); }

}  // namespace

// The casts come before the shifts because a byte would otherwise promote to signed int, and
// shifting 0x80 or more by 24 would reach the sign bit. The bytes 04 03 02 01 load as 0x01020304.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

KeyPair KeyPair::FromPrivate(const Bytes32& priv) {
  (void)InitialState();
  KeyPair k;
  k.priv = priv;
  // Clamping clears the low three bits and the top bit and sets the second highest, so a last byte
  // of 0xff becomes 0x7f and 0x00 becomes 0x40. The clamped value is the one stored and used in
  // later DH calls.
  k.priv[0] &= 248;
  k.priv[31] = (k.priv[31] & 127) | 64;
  crypto_scalarmult_base(k.pub.data(), k.priv.data());
  return k;
}

KeyPair KeyPair::Generate() {
  (void)InitialState();
  Bytes32 p;
  randombytes_buf(p.data(), p.size());
  return FromPrivate(p);
}

RemoteKeys RemoteKeys::For(const Bytes32& pub, const Bytes32& psk) {
  RemoteKeys r;
  r.pub = pub;
  r.psk = psk;
  r.mac1_key = Hash(Text("mac1----"), pub);
  r.cookie_key = Hash(Text("cookie--"), pub);
  return r;
}

std::array<uint8_t, 12> Tai64n(Time t) {
  std::array<uint8_t, 12> out{};
  const uint64_t secs = 0x400000000000000aULL + uint64_t(t.Unix());
  // Clearing the low 24 bits leaves steps of about 16.8 ms: 123456789 (0x075bcd15) becomes
  // 117440512 (0x07000000). Two stamps within one step are equal, and Device::handleInitiation
  // drops a stamp that is not newer than the last.
  const uint32_t nanos = uint32_t(t.Nanosecond()) & ~uint32_t(0xffffff);
  // Big-endian order lets the receiver compare stamps by time with a plain memcmp.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

// `msg` must hold at least 32 bytes and be final up to the MACs. In a 148-byte initiation mac1
// covers bytes 0 to 115 and sits at 116; mac2 covers bytes 0 to 131, mac1 included, so mac1 has to
// be written first.
Mac16 WriteMacs(const Bytes32& mac1_key, const Mac16* cookie, std::span<uint8_t> msg) {
  const size_t n = msg.size();
  const Mac16 mac1 = Mac(mac1_key, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), 16);
  if (cookie) {
    const Mac16 mac2 = Mac(*cookie, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
  return mac1;
}

bool VerifyMac1(const Bytes32& key, std::span<const uint8_t> msg) {
  const size_t n = msg.size();
  // Without this check n - 32 would wrap around for a short message. The comparison below takes
  // constant time, so it does not reveal how many bytes matched.
  if (n < 32) return false;
  const Mac16 mac1 = Mac(key, msg.first(n - 32));
  return sodium_memcmp(mac1.data(), msg.data() + n - 32, 16) == 0;
}

// Layout: type at 0, sender index at 4, ephemeral key at 8, sealed static key at 40 (32 + 16
// bytes), sealed timestamp at 88 (12 + 16), MACs at 116. Each seal uses the hash so far as
// associated data, which ties it to all the earlier fields mixed in.
void CreateInitiation(const KeyPair& self, const RemoteKeys& remote, uint32_t type, uint32_t local_index,
                      const std::array<uint8_t, 12>& timestamp, const KeyPair& ephemeral, const Mac16* cookie,
                      uint8_t out[kInitiationSize], InitiatorState& state) {
  const Initial& init = InitialState();
  Bytes32 ck = init.ck;
  Bytes32 h = Hash(init.h, remote.pub);
  StoreLE32(out, type);
  StoreLE32(out + 4, local_index);
  std::memcpy(out + 8, ephemeral.pub.data(), 32);
  Kdf(ck, ephemeral.pub, &ck);
  MixHash(h, ephemeral.pub);
  Bytes32 dh, key;
  Dh(ephemeral.priv, remote.pub, dh);
  Kdf(ck, dh, &ck, &key);
  Seal(key, 0, self.pub, h, out + 40);
  MixHash(h, std::span<const uint8_t>(out + 40, 48));
  Dh(self.priv, remote.pub, dh);
  Kdf(ck, dh, &ck, &key);
  Seal(key, 0, timestamp, h, out + 88);
  MixHash(h, std::span<const uint8_t>(out + 88, 28));
  // Saved after the timestamp is mixed in, the same point at which ConsumeInitiation fills in its
  // info, so both sides enter the response with equal values.
  state.ck = ck;
  state.h = h;
  state.ephemeral = ephemeral;
  state.local_index = local_index;
  state.mac1 = WriteMacs(remote.mac1_key, cookie, std::span<uint8_t>(out, kInitiationSize));
  sodium_memzero(dh.data(), dh.size());
  sodium_memzero(key.data(), key.size());
}

// Success proves that the sender holds the static key it names, but not that this key belongs to a
// known peer or that the timestamp is new; the caller checks both.
std::optional<InitiationInfo> ConsumeInitiation(const KeyPair& self, const uint8_t msg[kInitiationSize]) {
  const Initial& init = InitialState();
  InitiationInfo info;
  Bytes32 ck = init.ck;
  Bytes32 h = Hash(init.h, self.pub);
  info.sender_index = LoadLE32(msg + 4);
  std::memcpy(info.ephemeral.data(), msg + 8, 32);
  Kdf(ck, info.ephemeral, &ck);
  MixHash(h, info.ephemeral);
  Bytes32 dh, key;
  if (!Dh(self.priv, info.ephemeral, dh)) return std::nullopt;
  Kdf(ck, dh, &ck, &key);
  // The initiator's static key has to be opened first, since the second DH below needs it to
  // derive the timestamp's key.
  if (!Open(key, 0, std::span<const uint8_t>(msg + 40, 48), h, info.initiator_pub.data())) return std::nullopt;
  MixHash(h, std::span<const uint8_t>(msg + 40, 48));
  if (!Dh(self.priv, info.initiator_pub, dh)) return std::nullopt;
  Kdf(ck, dh, &ck, &key);
  if (!Open(key, 0, std::span<const uint8_t>(msg + 88, 28), h, info.timestamp.data())) return std::nullopt;
  MixHash(h, std::span<const uint8_t>(msg + 88, 28));
  info.ck = ck;
  info.h = h;
  return info;
}

// Layout: type at 0, own index at 4, the initiator's index at 8, ephemeral key at 12, the tag of
// an empty plaintext at 44, MACs at 60.
SessionKeys CreateResponse(const RemoteKeys& remote, const InitiationInfo& info, uint32_t type,
                           uint32_t local_index, const KeyPair& ephemeral, uint8_t out[kResponseSize]) {
  Bytes32 ck = info.ck;
  Bytes32 h = info.h;
  StoreLE32(out, type);
  StoreLE32(out + 4, local_index);
  StoreLE32(out + 8, info.sender_index);
  std::memcpy(out + 12, ephemeral.pub.data(), 32);
  Kdf(ck, ephemeral.pub, &ck);
  MixHash(h, ephemeral.pub);
  Bytes32 dh;
  Dh(ephemeral.priv, info.ephemeral, dh);
  Kdf(ck, dh, &ck);
  Dh(ephemeral.priv, info.initiator_pub, dh);
  Kdf(ck, dh, &ck);
  Bytes32 tau, key;
  // The pre-shared key enters after both DH results, and `tau` ties it into the hash as well. If
  // the two sides hold different keys, the initiator cannot open the tag.
  Kdf(ck, remote.psk, &ck, &tau, &key);
  MixHash(h, tau);
  Seal(key, 0, {}, h, out + 44);
  WriteMacs(remote.mac1_key, nullptr, std::span<uint8_t>(out, kResponseSize));
  SessionKeys s;
  // The first output is the key for initiator-to-responder traffic, hence `recv` here and `send`
  // in ConsumeResponse. Swapping the order on one side alone would leave both unable to decrypt.
  Kdf(ck, {}, &s.recv, &s.send);
  s.local_index = local_index;
  s.remote_index = info.sender_index;
  return s;
}

// The state is taken as const and worked on in copies, so a response that fails leaves the pending
// handshake able to accept a later one.
std::optional<SessionKeys> ConsumeResponse(const KeyPair& self, const RemoteKeys& remote, const InitiatorState& state,
                                           const uint8_t msg[kResponseSize]) {
  if (LoadLE32(msg + 8) != state.local_index) return std::nullopt;
  Bytes32 ck = state.ck;
  Bytes32 h = state.h;
  Bytes32 er;
  std::memcpy(er.data(), msg + 12, 32);
  Kdf(ck, er, &ck);
  MixHash(h, er);
  Bytes32 dh;
  if (!Dh(state.ephemeral.priv, er, dh)) return std::nullopt;
  Kdf(ck, dh, &ck);
  if (!Dh(self.priv, er, dh)) return std::nullopt;
  Kdf(ck, dh, &ck);
  Bytes32 tau, key;
  Kdf(ck, remote.psk, &ck, &tau, &key);
  MixHash(h, tau);
  uint8_t empty[1];
  if (!Open(key, 0, std::span<const uint8_t>(msg + 44, 16), h, empty)) return std::nullopt;
  SessionKeys s;
  Kdf(ck, {}, &s.send, &s.recv);
  s.local_index = state.local_index;
  s.remote_index = LoadLE32(msg + 4);
  return s;
}

// The nonce is at 8 and the sealed cookie at 32 (16 bytes and a 16-byte tag). With mac1 as
// associated data, the reply opens only for the exact initiation that it answers.
std::optional<Mac16> ConsumeCookieReply(const RemoteKeys& remote, const Mac16& mac1,
                                        const uint8_t msg[kCookieReplySize]) {
  Mac16 cookie;
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &len, nullptr, msg + 32, 32, mac1.data(), mac1.size(),
                                                 msg + 8, remote.cookie_key.data()) != 0) {
    return std::nullopt;
  }
  return cookie;
}

Mac16 CookieFor(const Bytes32& secret, const common::net::AddrPort& source) {
  // Room for an address of up to 16 bytes and the port, high byte first: 443 is stored as 01 bb. A
  // sender whose port changes therefore needs a new cookie.
  uint8_t a[18];
  const size_t n = source.addr.size();
  std::memcpy(a, source.addr.data(), n);
  a[n] = static_cast<uint8_t>(source.port >> 8);
  a[n + 1] = static_cast<uint8_t>(source.port);
  return Mac(secret, std::span<const uint8_t>(a, n + 2));
}

bool VerifyMac2(const Mac16& cookie, std::span<const uint8_t> msg) {
  const size_t n = msg.size();
  if (n < 32) return false;
  const Mac16 mac2 = Mac(cookie, msg.first(n - 16));
  return sodium_memcmp(mac2.data(), msg.data() + n - 16, 16) == 0;
}

void CreateCookieReply(const Bytes32& cookie_key, uint32_t type, std::span<const uint8_t> msg, const Mac16& cookie,
                       uint8_t out[kCookieReplySize]) {
  StoreLE32(out, type);
  std::memcpy(out + 4, msg.data() + 4, 4);  // the sender index of the message answered
  // The cookie key stays the same from one reply to the next, so each reply needs its own nonce;
  // 24 random bytes make a repeat negligible.
  randombytes_buf(out + 8, 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + 32, &len, cookie.data(), cookie.size(), msg.data() + msg.size() - 32,
                                             16, nullptr, out + 8, cookie_key.data());
}

// The counter doubles as the nonce, so the caller must not use one twice under the same key.
void SealTransport(const Bytes32& key, uint32_t type, uint32_t receiver, uint64_t counter,
                   std::span<const uint8_t> plain, uint8_t* out) {
  StoreLE32(out, type);
  StoreLE32(out + 4, receiver);
  StoreLE64(out + 8, counter);
  Seal(key, counter, plain, {}, out + kTransportHeaderSize);
}

std::optional<size_t> OpenTransport(const Bytes32& key, uint64_t counter, std::span<uint8_t> sealed) {
  // Keeps size - 16 from wrapping. A keepalive gives length 0, which callers must tell apart from
  // nullopt.
  if (sealed.size() < 16) return std::nullopt;
  if (!Open(key, counter, sealed, {}, sealed.data())) return std::nullopt;
  return sealed.size() - 16;
}

bool ReplayWindow::Accept(uint64_t counter) {
  // One word short of the whole bitmap, so the oldest word in the window never aliases the newest.
  if (counter + (kBits - 64) < top_) return false;
  // Moving ahead clears the words newly entered, starting after the one that holds the highest
  // counter seen. With top_ 65, counter 100 clears nothing and 130 clears word 2. The loop stops
  // after one pass over the bitmap, however far the counter jumps.
  if (counter >= top_) {
    const uint64_t from = top_ == 0 ? 0 : (top_ - 1) / 64 + 1;
    const uint64_t to = counter / 64;
    for (uint64_t w = from; w <= to && w - from < bits_.size(); ++w) bits_[w % bits_.size()] = 0;
    top_ = counter + 1;
  }
  uint64_t& word = bits_[(counter / 64) % bits_.size()];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace ferrox::transport::wireguard
