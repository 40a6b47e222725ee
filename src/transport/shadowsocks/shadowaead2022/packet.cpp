/*
 * Seals and opens datagrams for client and server on top of another packet connection. Methods
 * without XChaCha rounds encrypt a 16-byte header of session and packet ID on its own and take the
 * body's nonce from it; the others put a 24-byte nonce in front and seal the IDs with the body.
 * Pack assembles and seals a datagram; Unpack opens one, checks tag, replay window and main
 * header, and records a session or packet ID only when all pass. The server finds the session for
 * a reply by client address, which each accepted datagram updates.
 */
#include "transport/shadowsocks/shadowaead2022/packet.hpp"

#include <cstring>

#include "base/clock.hpp"
#include "common/frame/chacha.hpp"
#include "common/net/packet/opened.hpp"
#include "common/utils/fastrand.hpp"
#include "log/log.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {
namespace {

namespace frame = common::frame;
using frame::kTagSize;

constexpr size_t kSeparateHeader = 16;
constexpr size_t kXNonce = 24;
constexpr size_t kClientMain = 1 + 8 + 2;
constexpr size_t kServerMain = 1 + 8 + 8 + 2;

const Error& ErrBadPacket() {
  static const Error err = Error::Sentinel("bad packet");
  return err;
}

uint32_t Le32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// HChaCha with `rounds` rounds: the block function's state before the final addition, rows 0
// and 3. Our block function adds the input back, so the input is subtracted again here.
std::array<std::byte, 32> HChacha(int rounds, std::span<const std::byte> key, std::span<const std::byte> nonce16) {
  static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::array<std::byte, 64> block;
  // HChaCha takes 16 nonce bytes where the block function has a counter and a 12-byte nonce, so
  // the first four go in as the counter.
  const uint32_t counter = Le32(nonce16.data());
  frame::ChaChaBlock(rounds, std::span<const std::byte, 32>(key.data(), 32), counter,
                     std::span<const std::byte, 12>(nonce16.data() + 4, 12), block);
  std::array<std::byte, 32> out;
  for (int i = 0; i < 8; ++i) {
    // Output words 4 to 7 come from state words 12 to 15, whose input was the 16 nonce bytes: i =
    // 5 reads word 13 and subtracts the nonce word at byte 4.
    const int word = i < 4 ? i : i + 8;
    const uint32_t input = i < 4 ? kSigma[i] : Le32(nonce16.data() + 4 * (i - 4));
    const uint32_t v = Le32(block.data() + 4 * word) - input;
    for (int b = 0; b < 4; ++b) out[4 * i + b] = std::byte(v >> (8 * b));
  }
  return out;
}

// The first 16 nonce bytes go into the subkey and the last 8 follow four zero bytes in the 12-byte
// nonce, so all 24 count.
std::pair<frame::AeadPtr, std::array<std::byte, 12>> XChacha(int rounds, std::span<const std::byte> key,
                                                             std::span<const std::byte> nonce) {
  auto subkey = HChacha(rounds, key, nonce.first(16));
  std::array<std::byte, 12> n{};
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
  return {frame::NewChachaRoundsPoly1305(rounds, subkey), n};
}

size_t PaddingFor(const std::optional<size_t>& fixed, size_t payload) {
  if (fixed) return *fixed;
  // An empty payload gets 1 to 900 bytes of padding, any other none.
  return payload == 0 ? 1 + common::utils::FastRand64() % kMaxPadding : 0;
}

// Appends type | time | [client session] | padding length | zero padding | address and payload.
void AppendMain(std::vector<std::byte>& out, uint8_t type, std::optional<uint64_t> client_session, size_t padding,
                std::span<const std::byte> plaintext) {
  const size_t at = out.size();
  // The new bytes are zero, so the padding needs no write of its own.
  out.resize(at + 1 + 8 + (client_session ? 8 : 0) + 2 + padding);
  std::byte* p = out.data() + at;
  p[0] = std::byte{type};
  PutU64(p + 1, static_cast<uint64_t>(NowSeconds()));
  p += 9;
  if (client_session) {
    PutU64(p, *client_session);
    p += 8;
  }
  PutU16(p, static_cast<uint16_t>(padding));
  out.insert(out.end(), plaintext.begin(), plaintext.end());
}

// The address and payload behind a main header of `type`, after its checks.
Result<std::span<std::byte>> ParseMain(std::span<std::byte> plain, uint8_t type, std::optional<uint64_t> session) {
  const size_t fixed = session ? kServerMain : kClientMain;
  if (plain.size() < fixed || plain[0] != std::byte{type} || !FreshTimestamp(GetU64(plain.data() + 1))) {
    return ErrBadPacket();
  }
  if (session && GetU64(plain.data() + 9) != *session) return ErrBadPacket();
  const size_t padding = GetU16(plain.data() + fixed - 2);
  if (plain.size() - fixed < padding) return ErrBadPacket();
  return plain.subspan(fixed + padding);
}

// In the AES form callers also use bytes 4 to 15 as the body's nonce: half the session ID and the
// whole packet ID. A packet ID must therefore never repeat within a session.
std::array<std::byte, 16> SeparateHeader(uint64_t session, uint64_t packet) {
  std::array<std::byte, 16> h;
  PutU64(h.data(), session);
  PutU64(h.data() + 8, packet);
  return h;
}

uint64_t RandomSessionId() {
  uint64_t id = 0;
  while (id == 0) {
    std::array<std::byte, 8> b;
    frame::RandomBytes(b);
    id = GetU64(b.data());
  }
  return id;
}

// Seals out[at:] in place with the tag appended.
void SealTail(frame::Aead& aead, std::span<const std::byte> nonce, std::vector<std::byte>& out, size_t at) {
  const size_t n = out.size() - at;
  out.resize(out.size() + kTagSize);
  // The span is taken after the resize, which may move the buffer; for the same reason nonce must
  // not point into out.
  aead.Seal(nonce, std::span(out).subspan(at), n);
}

}  // namespace

// The key for the inner AEAD depends on the nonce, so each call derives a new one. The buffer
// needs room for the tag behind the n bytes.
void XChachaSeal(int rounds, std::span<const std::byte> key, std::span<const std::byte> nonce,
                 std::span<std::byte> buf, size_t n) {
  auto [aead, n12] = XChacha(rounds, key, nonce);
  aead->Seal(n12, buf, n);
}

bool XChachaOpen(int rounds, std::span<const std::byte> key, std::span<const std::byte> nonce,
                 std::span<std::byte> buf) {
  auto [aead, n12] = XChacha(rounds, key, nonce);
  return aead->Open(n12, buf);
}

// ---- replay window

bool ReplayWindow::Check(uint64_t id) const {
  // Only reads; Accept marks the ID once the datagram has passed its checks, so one that fails
  // cannot use up an ID.
  if (!any_ || id > last_) return true;
  // The bit of so old an ID may already stand for a newer one, so it counts as seen.
  if (last_ - id >= kWindow) return false;
  return !(bits_[(id / 64) % kBlocks] >> (id % 64) & 1);
}

void ReplayWindow::Accept(uint64_t id) {
  if (!any_) {
    bits_.fill(0);
    last_ = id;
    any_ = true;
  } else if (id > last_) {
    const uint64_t from = last_ / 64, to = id / 64;
    // Clears each block the window moves into: from 100 to 200 that is blocks 2 and 3, taken
    // modulo kBlocks. The second bound stops a large jump after each block has been cleared once.
    for (uint64_t b = from + 1; b <= to && b <= from + kBlocks; ++b) bits_[b % kBlocks] = 0;
    last_ = id;
  }
  // An older ID must have passed Check first, or its bit could land in a block that now holds
  // newer IDs.
  bits_[(id / 64) % kBlocks] |= uint64_t{1} << (id % 64);
}

// ---- client

struct ClientPacketConn::ServerSession {
  uint64_t id;
  frame::AeadPtr aead;  // AES: under the server session's subkey
  ReplayWindow window;
};

// session_id_ and packet_id_ read fixed_, so fixed_ has to be declared before them: members are
// initialised in declaration order, not in the order written here.
ClientPacketConn::ClientPacketConn(common::net::packet::EnhancePacketConnPtr inner, const Method& method,
                                   std::shared_ptr<const Keys> keys, FixedPacket fixed)
    : PacketLayer(std::move(inner)),
      method_(method),
      keys_(std::move(keys)),
      fixed_(std::move(fixed)),
      session_id_(fixed_.session_id ? *fixed_.session_id : RandomSessionId()),
      packet_id_(fixed_.first_packet_id) {
  if (method_.xchacha_rounds == 0) {
    // The first server to get the datagram reads this header, so the outermost identity key
    // encrypts it; replies carry no identity headers and use the user key.
    header_block_ = std::make_unique<AesBlock>(keys_->identity.empty() ? keys_->user : keys_->identity[0]);
    for (const auto& k : keys_->identity) identity_blocks_.push_back(std::make_unique<AesBlock>(k));
    std::array<std::byte, 8> sid;
    PutU64(sid.data(), session_id_);
    // Session ID and user key stay the same for the connection's life, so one AEAD serves every
    // datagram sent.
    body_ = SessionAead(method_, keys_->user, sid);
    reply_block_ = std::make_unique<AesBlock>(keys_->user);
  }
}

ClientPacketConn::~ClientPacketConn() = default;

std::vector<std::byte> ClientPacketConn::Pack(std::span<const std::byte> plaintext) {
  // The lock keeps packet IDs unique, and with them the AES nonces, and keeps two writers from
  // using a cipher context at once.
  std::lock_guard lock(write_mu_);
  const uint64_t id = packet_id_++;
  const size_t padding = PaddingFor(fixed_.padding, plaintext.size());
  std::vector<std::byte> out;
  if (method_.xchacha_rounds == 0) {
    const auto plain_header = SeparateHeader(session_id_, id);
    auto header = plain_header;
    header_block_->Encrypt(header);
    out.assign(header.begin(), header.end());
    for (size_t i = 0; i < identity_blocks_.size(); ++i) {
      // Each block names the key after its own: with identity keys A and B and user key U, A
      // encrypts the hash of B and B the hash of U.
      const Key& next = i + 1 < keys_->identity.size() ? keys_->identity[i + 1] : keys_->user;
      auto block = KeyHash(next);
      // Mixing in the header makes the block differ from packet to packet, though the key hash
      // stays the same.
      for (size_t b = 0; b < 16; ++b) block[b] ^= plain_header[b];
      identity_blocks_[i]->Encrypt(block);
      out.insert(out.end(), block.begin(), block.end());
    }
    const size_t body = out.size();
    AppendMain(out, kClientType, std::nullopt, padding, plaintext);
    SealTail(*body_, std::span(plain_header).subspan(4), out, body);
    return out;
  }
  std::array<std::byte, kXNonce> nonce;
  if (fixed_.nonce.size() == kXNonce) std::copy(fixed_.nonce.begin(), fixed_.nonce.end(), nonce.begin());
  else frame::RandomBytes(nonce);
  out.assign(nonce.begin(), nonce.end());
  const auto ids = SeparateHeader(session_id_, id);
  out.insert(out.end(), ids.begin(), ids.end());
  AppendMain(out, kClientType, std::nullopt, padding, plaintext);
  // The sealed part starts with the IDs: 10 payload bytes without padding give 16 + 11 + 10 = 37,
  // and 77 in the datagram with nonce and tag.
  const size_t n = out.size() - kXNonce;
  out.resize(out.size() + kTagSize);
  XChachaSeal(method_.xchacha_rounds, keys_->user, nonce, std::span(out).subspan(kXNonce), n);
  return out;
}

// Returns a span into datagram, which is decrypted in place. Changes servers_ without a lock, so
// calls must not overlap.
Result<std::span<std::byte>> ClientPacketConn::Unpack(std::span<std::byte> datagram) {
  uint64_t server_id = 0, packet_id = 0;
  std::span<std::byte> main;
  ServerSession* known = nullptr;
  frame::AeadPtr fresh;
  auto find = [&](uint64_t id) -> ServerSession* {
    for (auto& s : servers_) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  };
  if (method_.xchacha_rounds == 0) {
    if (datagram.size() < kSeparateHeader + kServerMain + kTagSize) return ErrBadPacket();
    std::array<std::byte, 16> header;
    std::memcpy(header.data(), datagram.data(), 16);
    reply_block_->Decrypt(header);
    server_id = GetU64(header.data());
    packet_id = GetU64(header.data() + 8);
    known = find(server_id);
    if (known && !known->window.Check(packet_id)) return ErrBadPacket();
    // An unknown session gets a temporary AEAD, kept only if the datagram passes all checks.
    frame::Aead* aead = known ? known->aead.get() : (fresh = SessionAead(method_, keys_->user, std::span(header).first(8))).get();
    auto body = datagram.subspan(kSeparateHeader);
    if (!aead->Open(std::span(header).subspan(4), body)) return frame::ErrOpen();
    main = body.first(body.size() - kTagSize);
  } else {
    if (datagram.size() < kXNonce + 16 + kServerMain + kTagSize) return ErrBadPacket();
    auto body = datagram.subspan(kXNonce);
    if (!XChachaOpen(method_.xchacha_rounds, keys_->user, datagram.first(kXNonce), body)) return frame::ErrOpen();
    // The IDs lie inside the sealed part here, so replay can be checked only after opening.
    server_id = GetU64(body.data());
    packet_id = GetU64(body.data() + 8);
    known = find(server_id);
    if (known && !known->window.Check(packet_id)) return ErrBadPacket();
    main = body.subspan(16, body.size() - 16 - kTagSize);
  }
  auto plain = TRY(ParseMain(main, kServerType, session_id_));
  if (!known) {
    // A new server session (the server restarted); the one before it is kept for late datagrams.
    servers_.push_back(std::make_unique<ServerSession>(ServerSession{server_id, std::move(fresh), {}}));
    // New sessions go to the back, so the front is the older one.
    if (servers_.size() > 2) servers_.erase(servers_.begin());
    known = servers_.back().get();
  }
  known->window.Accept(packet_id);
  return plain;
}

Task<common::net::PacketConn::ReadFromResult> ClientPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    ReadFromResult r = co_await inner_->ReadFrom(buf);
    if (r.err) co_return r;
    auto plain = Unpack(buf.first(r.n));
    if (!plain) {
      log::Debugln("[Shadowsocks] dropped a datagram from {}: {}", r.from, plain.error());
      // A bad datagram does not end the read; only an error from the inner connection does.
      continue;
    }
    std::memmove(buf.data(), plain->data(), plain->size());
    co_return ReadFromResult{plain->size(), std::move(r.from), {}};
  }
}

Task<IoResult> ClientPacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  auto out = Pack(data);
  IoResult r = co_await inner_->WriteTo(out, to);
  co_return IoResult{r.err ? 0 : data.size(), r.err};
}

// ---- server

struct ServerPacketConn::Session {
  uint64_t client_id;
  uint64_t server_id = RandomSessionId();
  uint64_t next_packet = 0;
  Key key;                       // the user key
  frame::AeadPtr in, out;        // AES: subkeys of the client's and our session
  std::unique_ptr<AesBlock> reply_block;
  ReplayWindow window;
  Duration last_seen{};
  std::string addr;
};

ServerPacketConn::ServerPacketConn(common::net::packet::EnhancePacketConnPtr inner,
                                   std::shared_ptr<const ServerKeys> keys, Duration session_timeout)
    : PacketLayer(std::move(inner)), keys_(std::move(keys)), method_(*keys_->method), timeout_(session_timeout) {
  // This key opens both the separate header and the identity header, whichever user the datagram
  // belongs to.
  if (method_.xchacha_rounds == 0) header_block_ = std::make_unique<AesBlock>(keys_->key);
}

ServerPacketConn::~ServerPacketConn() = default;

void ServerPacketConn::Expire(Duration now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->last_seen <= timeout_) {
      ++it;
      continue;
    }
    // by_addr_ holds raw pointers, so its entry goes before the session is freed, and only if
    // another session has not taken over the address.
    auto a = by_addr_.find(it->second->addr);
    if (a != by_addr_.end() && a->second == it->second.get()) by_addr_.erase(a);
    it = sessions_.erase(it);
  }
}

// Works as a transaction under the lock shared with Pack: a new session stays in fresh, owned by
// this call, and joins sessions_ only when the datagram has passed all checks.
Result<std::span<std::byte>> ServerPacketConn::Unpack(std::span<std::byte> datagram, const common::net::Addr& from) {
  std::lock_guard lock(mu_);
  const bool multi = !keys_->users.empty();
  uint64_t client_id = 0, packet_id = 0;
  const Key* key = &keys_->key;
  std::span<std::byte> main;
  std::unique_ptr<Session> fresh;
  Session* session = nullptr;
  // Reads key and packet_id by reference, so both have to be set before the call.
  auto lookup = [&](uint64_t id) -> Result<Session*> {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      fresh = std::make_unique<Session>();
      fresh->client_id = id;
      fresh->key = *key;
      return fresh.get();
    }
    // A session ID is bound to the key that opened it first.
    if (it->second->key != *key || !it->second->window.Check(packet_id)) return ErrBadPacket();
    return it->second.get();
  };
  if (method_.xchacha_rounds == 0) {
    const size_t head = kSeparateHeader + (multi ? kIdentityHeaderSize : 0);
    if (datagram.size() < head + kClientMain + kTagSize) return ErrBadPacket();
    std::array<std::byte, 16> header;
    std::memcpy(header.data(), datagram.data(), 16);
    header_block_->Decrypt(header);
    client_id = GetU64(header.data());
    packet_id = GetU64(header.data() + 8);
    if (multi) {
      std::array<std::byte, 16> hash;
      std::memcpy(hash.data(), datagram.data() + 16, 16);
      header_block_->Decrypt(hash);
      // Undoes the client's XOR with the plain header; what remains is the hash that names the
      // user.
      for (size_t b = 0; b < 16; ++b) hash[b] ^= header[b];
      auto user = keys_->users.find(std::string(reinterpret_cast<const char*>(hash.data()), 16));
      if (user == keys_->users.end()) return ErrBadPacket();
      key = &user->second.key;
    }
    session = TRY(lookup(client_id));
    if (!session->in) session->in = SessionAead(method_, *key, std::span(header).first(8));
    auto body = datagram.subspan(head);
    if (!session->in->Open(std::span(header).subspan(4), body)) return frame::ErrOpen();
    main = body.first(body.size() - kTagSize);
  } else {
    if (datagram.size() < kXNonce + 16 + kClientMain + kTagSize) return ErrBadPacket();
    auto body = datagram.subspan(kXNonce);
    if (!XChachaOpen(method_.xchacha_rounds, *key, datagram.first(kXNonce), body)) return frame::ErrOpen();
    client_id = GetU64(body.data());
    packet_id = GetU64(body.data() + 8);
    session = TRY(lookup(client_id));
    main = body.subspan(16, body.size() - 16 - kTagSize);
  }
  auto plain = TRY(ParseMain(main, kClientType, std::nullopt));
  const Duration now = GetClock().Monotonic();
  if (fresh) {
    Expire(now);
    if (method_.xchacha_rounds == 0) {
      std::array<std::byte, 8> sid;
      PutU64(sid.data(), fresh->server_id);
      fresh->out = SessionAead(method_, fresh->key, sid);
      fresh->reply_block = std::make_unique<AesBlock>(fresh->key);
    }
    // The move hands over ownership but leaves the Session where it is, so the raw pointer stays
    // valid.
    session = fresh.get();
    sessions_[client_id] = std::move(fresh);
  }
  session->window.Accept(packet_id);
  session->last_seen = now;
  // Replies follow the client to wherever its last valid datagram came from.
  std::string addr = from.String();
  if (addr != session->addr) {
    auto old = by_addr_.find(session->addr);
    // Another session may have taken over the old address since; its entry must stay.
    if (old != by_addr_.end() && old->second == session) by_addr_.erase(old);
    session->addr = addr;
  }
  // When two sessions share an address, the one heard last gets the replies.
  by_addr_[addr] = session;
  return plain;
}

Result<std::vector<std::byte>> ServerPacketConn::Pack(std::span<const std::byte> plaintext,
                                                      const common::net::Addr& to) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(to.String());
  if (it == by_addr_.end()) return Error::New("no session for this client");
  Session& s = *it->second;
  const uint64_t id = s.next_packet++;
  const size_t padding = PaddingFor(std::nullopt, plaintext.size());
  std::vector<std::byte> out;
  const auto plain_header = SeparateHeader(s.server_id, id);
  if (method_.xchacha_rounds == 0) {
    auto header = plain_header;
    s.reply_block->Encrypt(header);
    out.assign(header.begin(), header.end());
    // The client refuses a reply that does not carry its own session ID.
    AppendMain(out, kServerType, s.client_id, padding, plaintext);
    SealTail(*s.out, std::span(plain_header).subspan(4), out, kSeparateHeader);
    return out;
  }
  std::array<std::byte, kXNonce> nonce;
  frame::RandomBytes(nonce);
  out.assign(nonce.begin(), nonce.end());
  out.insert(out.end(), plain_header.begin(), plain_header.end());
  AppendMain(out, kServerType, s.client_id, padding, plaintext);
  const size_t n = out.size() - kXNonce;
  out.resize(out.size() + kTagSize);
  XChachaSeal(method_.xchacha_rounds, s.key, nonce, std::span(out).subspan(kXNonce), n);
  return out;
}

Task<common::net::PacketConn::ReadFromResult> ServerPacketConn::ReadFrom(std::span<std::byte> buf) {
  ReadFromResult r = co_await inner_->ReadFrom(buf);
  if (r.err) co_return r;
  auto plain = Unpack(buf.first(r.n), r.from);
  // A refused datagram goes back to the caller as an error with its sender and raw length, where
  // the client's read would wait for the next.
  if (!plain) co_return ReadFromResult{r.n, std::move(r.from), plain.error()};
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return ReadFromResult{plain->size(), std::move(r.from), {}};
}

Task<common::net::packet::WaitReadResult> ServerPacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (r.err) co_return r;
  auto plain = Unpack(r.data, r.addr);
  if (!plain) log::Debugln("[Shadowsocks] dropped a datagram from {}: {}", r.addr, plain.error());
  // Success and failure both pass through here, as plain carries either the span into r.data or
  // the error.
  co_return common::net::packet::OpenedInPlace(std::move(r), plain);
}

Task<IoResult> ServerPacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  auto out = Pack(data, to);
  if (!out) co_return IoResult{0, out.error()};
  IoResult r = co_await inner_->WriteTo(*out, to);
  co_return IoResult{r.err ? 0 : data.size(), r.err};
}

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
