// The client side of the VLESS encryption handshake: settings, tickets, the first message.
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

// A null pointer without an error stands for encryption switched off, so callers must test the
// pointer as well as the result.
Result<ClientInstancePtr> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return ClientInstancePtr{};
  auto invalid = [&] { return Error::Format("invaild vless encryption value: {}", text); };
  auto v = ParseValue(text, kX25519Size, mlkem::kEncapsulationKeySize);
  if (!v) return invalid();
  uint32_t seconds = 0;
  if (v->third == "0rtt") {
    // On the client this is a switch: nonzero permits tickets, while their lifetime comes from the
    // server.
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
      // A trial encapsulation turns a malformed key down when the instance is made instead of at
      // the first connection. X25519 keys get no such trial; a low-order one fails in Handshake.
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
  // united_key begins with the 64-byte pfs key its ticket came with, so a match means that ticket
  // is still the one held. Setting the expiry to now is enough, as a ticket counts as valid only
  // while now < expire_.
  if (std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin())) expire_ = GetClock().Now().Unix();
}

// Builds the IV and relay section, then takes one of two ways: with a ticket it returns at once,
// the hello held back in PreWriteConn; without one it sends the full message and waits for the
// server's keys, ticket and padding length. No lock is held across a suspension.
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
  // Only the last key's secret outlives the loop, and it keys the relay AEAD. With an X25519 key
  // and then an ML-KEM one, the share fills bytes 16 to 47, the masked hash 48 to 79 and the
  // ciphertext 80 to 1167.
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
    // The chain stream made in the previous round has already covered this key's hash, so these 32
    // bytes take the next stretch of it. A new stream here would reuse the mask.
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
    // Both values are copied under one lock, so the key material belongs to the ticket sent even
    // if another handshake stores a new pair meanwhile.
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
      // The first off bytes, the hello, pass unmasked. Inbound has no stream yet: the server's
      // first 16 bytes are its IV, from which XorConn makes one with united.
      conn = std::make_shared<XorConn>(conn, XorConn::Direction{std::make_unique<MaskStream>(united, iv), off},
                                       XorConn::Direction{nullptr, 16}, united);
    }
    // Sits outside XorConn so that the hello runs through the skip count above. The copy ends at
    // off, leaving the padding room of buf unsent.
    conn = std::make_shared<PreWriteConn>(conn, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(off)));
    CommonConn::Setup s{.conn = std::move(conn), .use_aes = use_aes, .united_key = united};
    s.aead.emplace(sealed_ticket, united, use_aes);
    s.peer_prefix = 16;
    // The reference is weak because the connection may outlive the instance; the error is returned
    // either way.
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
  // Kept in clear because sealing overwrites the copy in buf, and these bytes are the context of
  // the client's record key below.
  Bytes own_keys = Concat(B(kem.encapsulation_key), x.public_key);
  std::memcpy(buf.data() + off, own_keys.data(), own_keys.size());
  relay.Seal(std::span(buf).subspan(off, kClientKeysSize + kTagSize), kClientKeysSize);
  off += kClientKeysSize + kTagSize;
  // pad.total counts this 18-byte length field too. At the smallest total, 35, it states 17: one
  // byte of padding and its 16-byte tag.
  PutU16(std::span(buf).subspan(off), pad.total - 18);
  relay.Seal(std::span(buf).subspan(off, 18), 2);
  off += 18;
  relay.Seal(std::span(buf).subspan(off, pad.total - 18), pad.total - 34);
  if (Error e = co_await WritePadded(*carrier, buf, r_len + kClientFixed, pad)) co_return e;

  CO_TRY(Bytes server_keys, co_await ReadN(*carrier, kServerKeysSize + kTagSize));
  if (!relay.OpenFixed(server_keys)) co_return common::frame::ErrOpen();
  // Without the tag this is the server's ciphertext and share in clear, the context for the key of
  // its direction.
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
  // The ticket's first two bytes are its lifetime in seconds; one with zero is not stored.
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
  // peer has already opened the ticket and the padding length, so its nonce count must move along
  // with it. The padding is still unread and is opened next, in MakeOpener.
  s.peer_aead.emplace(std::move(peer));
  s.peer_prefix = server_padding;
  co_return common::net::ConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

}  // namespace ferrox::transport::vless::encryption
