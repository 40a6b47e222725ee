// The server side of the VLESS encryption handshake: settings, session tickets, the answer.
#include "transport/vless/encryption.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/frame/blake3.hpp"
#include "common/net/read_full.hpp"
#include "transport/vless/encryption_pieces.hpp"

namespace ferrox::transport::vless::encryption {

using namespace pieces;

// An empty value or "none" yields a null instance without an error, so a caller has to tell that
// case from a made server.
Result<ServerInstancePtr> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return ServerInstancePtr{};
  auto invalid = [&] { return Error::Format("invaild vless decryption value: {}", text); };
  auto v = ParseValue(text, kX25519Size, kSeedSize);
  if (!v) return invalid();
  std::string_view life = v->third;
  // The trailing 's' is optional: "600s" gives the one bound 600, "300-600s" gives 300 and 600. A
  // missing second bound becomes 0, which Handshake takes as a draw of 50 to 99 percent of the
  // first.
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
  // Key order matters, since Handshake peels the hello's relay blocks in this order. The size
  // picks the kind: 64 bytes are a seed for an ML-KEM-768 pair, otherwise the key is an X25519
  // private key.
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

// closed_ is set under the same lock as the clearing, so a handshake still running cannot put a
// session into the emptied tables.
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

// The caller holds mu_ exclusively. tickets_ is in order of issue and lasts_ maps a removal minute
// to the last ticket filed under it, so dropping from the front up to that ticket clears the older
// ones as well.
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

// Peels the relay blocks to reach the secret `last`, finds the cipher, then branches on the
// announced length: 32 resumes a session, 1232 or more runs a full exchange. Reads and relay->Open
// calls must keep the client's order, as each open advances the nonce counter.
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
    // The chain stream has already unmasked the 32-byte hash in front of this block, so these
    // bytes take its next 32; swapping the two calls would misalign both.
    if (chain) chain->Apply(v.first(32));
    if (mode_ != XorMode::kNative) MaskStream(k.public_bytes, iv).Apply(v);
    if (k.IsMlkem()) {
      std::array<uint8_t, 32> s;
      if (!mlkem::Decapsulate(U8(k.private_key), U8(v), s)) co_return Error::New("mlkem768: bad ciphertext");
      std::memcpy(last.data(), s.data(), 32);
    } else {
      // X25519 ignores this bit, so a set bit would be a second encoding of the same key with the
      // same secret.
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
  // Open works in place, so the second try needs untouched bytes, and a new state whose counter
  // starts over.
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
    // Opened as a copy, because the ciphertext in `sealed` is still needed as the key context of
    // the client's direction.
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
      // An unknown ticket is answered with 1279 to 2278 random bytes, drawn again while the first
      // five decode as a record header, so the client cannot take them for a record.
      Bytes noise(static_cast<size_t>(RandRange(1279, 2279)));
      do {
        common::frame::RandomBytes(noise);
      } while (!DecodeHeader(std::span(noise).first<kHeaderSize>()).err);
      co_await conn->Write(noise);
      co_return Error::New("expired ticket");
    }
    {
      std::lock_guard lock(session->mu);
      // The same hello sent again yields the same `last`, which emplace then finds already
      // present.
      if (!session->seen.emplace(reinterpret_cast<const char*>(last.data()), last.size()).second) {
        co_return Error::New("replay detected");
      }
    }
    Bytes united = Concat(session->pfs_key, last);
    Bytes server_iv(16);
    common::frame::RandomBytes(server_iv);
    common::net::ConnPtr c = conn;
    if (mode_ == XorMode::kRandom) {
      // The PreWriteConn above sends the server IV through this XorConn, so 16 outgoing bytes pass
      // unmasked. The client's IV has been read already, so its direction skips none.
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
  // 64 bytes from the fresh exchange and 32 from the relay key both directions; the differing
  // contexts below give each its own key.
  Bytes united = Concat(pfs_key, last);
  AeadState aead(key_block, united, use_aes);
  AeadState peer(client_keys, united, use_aes);

  std::array<std::byte, kTicketSize> ticket;
  common::frame::RandomBytes(ticket);
  int64_t lifetime = 0;
  // Bounds 300 and 600 draw 300 to 599 seconds; 600 alone draws 300 to 594. With a result of 0 the
  // ticket is still sent, but no session is stored.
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
      // Filed by the longest lifetime, not the drawn one, so removal follows issue order. At 1200
      // seconds with a bound of 600 the minute is 1800 / 60 + 2 = 32; a later ticket for minute 32
      // replaces this one as its last.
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
  // The client's blocks use the counter nonces under this same key, so the reply takes the fixed
  // one, and the counter stays in place for the client padding opened below.
  relay->SealFixed(std::span(reply).first(kServerKeysSize + kTagSize), kServerKeysSize);
  size_t at = kServerKeysSize + kTagSize;
  std::memcpy(reply.data() + at, ticket.data(), kTicketSize);
  aead.Seal(std::span(reply).subspan(at, kSealedTicket), kTicketSize);
  at += kSealedTicket;
  // With a total of 100 this announces 82: 66 zero bytes and a 16-byte tag.
  PutU16(std::span(reply).subspan(at), pad.total - 18);
  aead.Seal(std::span(reply).subspan(at, 18), 2);
  at += 18;
  aead.Seal(std::span(reply).subspan(at, pad.total - 18), pad.total - 34);
  if (Error e = co_await WritePadded(*conn, reply, kServerFixed, pad)) co_return e;

  CO_TRY(Bytes client_padding_len, co_await ReadN(*conn, 18));
  if (!relay->Open(client_padding_len)) co_return common::frame::ErrOpen();
  // Opened and dropped; it must be read off here because the client's records follow it on the
  // carrier.
  CO_TRY(Bytes client_padding, co_await ReadN(*conn, GetU16(client_padding_len)));
  if (!relay->Open(client_padding)) co_return common::frame::ErrOpen();

  common::net::ConnPtr c = conn;
  if (mode_ == XorMode::kRandom) {
    c = std::make_shared<XorConn>(c, XorConn::Direction{std::make_unique<MaskStream>(united, Iv16(ticket)), 0},
                                  XorConn::Direction{std::make_unique<MaskStream>(united, iv), 0});
  }
  CommonConn::Setup s{.conn = std::move(c), .use_aes = use_aes, .united_key = united};
  // Moved rather than made anew: aead has sealed three blocks, and a fresh counter would repeat
  // their nonces.
  s.aead.emplace(std::move(aead));
  s.peer_aead.emplace(std::move(peer));
  co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

}  // namespace ferrox::transport::vless::encryption
