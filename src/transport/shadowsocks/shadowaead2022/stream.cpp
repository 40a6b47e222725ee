/*
 * Carries a proxied stream over an inner connection as sealed units, on either the client or the
 * server side. Reading is a state machine: unit_ names the next unit and need_ its exact sealed
 * size, and decoding one unit sets both for the next. Writing has no such states: the first
 * non-empty write builds the salt and headers and creates tx_aead_, and later writes only append
 * length/data pairs. The directions meet in key_ and request_salt_, so a server must decode a
 * request before it can answer. Each seal or open uses one nonce, in wire order.
 */
#include "transport/shadowsocks/shadowaead2022/stream.hpp"

#include <algorithm>
#include <cstring>

#include "base/clock.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/frame/aead.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {
namespace {

namespace frame = common::frame;
using frame::kTagSize;

// Type byte, 8-byte timestamp and 2-byte length, hence the offsets 0, 1 and 9 used below. A
// response puts the request's salt between timestamp and length, which moves the length to 9 +
// salt size.
constexpr size_t kFixedHeader = 1 + 8 + 2;
constexpr size_t kLengthUnit = 2 + kTagSize;
// How long a refused connection is read on before it is dropped.
constexpr auto kRefuseLimit = std::chrono::seconds(60);

// The length is passed explicitly, so zero bytes inside a hash stay part of the map key.
std::string HashKey(std::span<const std::byte> hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

// From 1 to kMaxPadding, never 0: a request with neither payload nor padding is rejected by
// DecodeVariableHeader.
size_t RandomPadding() { return 1 + common::utils::FastRand64() % kMaxPadding; }

}  // namespace

const Error& ErrBadHeader() {
  static const Error err = Error::Sentinel("bad request");
  return err;
}

// Drops expired salts from the front of order_, then tries to insert. Both containers hold the
// same salts and must change together under mu_. A repeated salt keeps its first expiry, since the
// early return adds nothing to order_.
bool SaltStore::Add(std::span<const std::byte> salt) {
  const Duration now = GetClock().Monotonic();
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  while (!order_.empty() && order_.front().first <= now) {
    salts_.erase(order_.front().second);
    order_.pop_front();
  }
  // Inserts a copy, because key is still needed for order_ below.
  if (!salts_.insert(key).second) return false;
  order_.emplace_back(now + std::chrono::seconds(2 * kMaxTimeDifference), std::move(key));
  return true;
}

Result<std::shared_ptr<ServerKeys>> ServerKeys::Single(const Method& method, std::string_view key) {
  auto keys = std::make_shared<ServerKeys>();
  keys->method = &method;
  keys->key = TRY(DecodeKey(method, key));
  return keys;
}

// Builds on Single, so `key` holds the identity key, then files each user under the hash a
// request's identity header will reveal. Two users with the same key share one entry, and the
// later one in the list replaces the earlier.
Result<std::shared_ptr<ServerKeys>> ServerKeys::Multi(const Method& method, std::string_view identity,
                                                      const std::vector<std::pair<std::string, std::string>>& users) {
  if (!method.identity_headers) return Error::Format("{} carries no identity headers", method.name);
  auto keys = TRY(Single(method, identity));
  for (const auto& [name, text] : users) {
    Key key = TRY(DecodeKey(method, text));
    // The hash has to be taken before the key is moved into the map.
    std::string hash = HashKey(KeyHash(key));
    keys->users[hash] = User{name, std::move(key)};
  }
  return keys;
}

std::shared_ptr<Conn> Conn::Client(common::net::ConnPtr inner, const Method& method, std::shared_ptr<const Keys> keys,
                                   Fixed fixed) {
  auto c = std::make_shared<Conn>(std::move(inner), method, true, std::move(fixed));
  c->keys_ = std::move(keys);
  // The client seals and opens with the user key even when identity keys are set; those serve only
  // for the identity headers.
  c->key_ = c->keys_->user;
  c->request_salt_ = c->fixed_.salt;
  if (c->request_salt_.empty()) {
    c->request_salt_.resize(method.key_size);
    frame::RandomBytes(c->request_salt_);
  }
  c->unit_ = Unit::kResponseHeader;
  // Salt, fixed header, echoed request salt and tag are awaited as one unit: with 32-byte keys and
  // 16-byte tags, 32 + 11 + 32 + 16 = 91 bytes.
  c->need_ = method.key_size + kFixedHeader + method.key_size + kTagSize;
  return c;
}

std::shared_ptr<Conn> Conn::Server(common::net::ConnPtr inner, std::shared_ptr<ServerState> server, Fixed fixed) {
  const Method& method = *server->keys->method;
  auto c = std::make_shared<Conn>(std::move(inner), method, false, std::move(fixed));
  // Room for one identity header is added only when users are configured. This reads `server` and
  // so must come before the move on the next line.
  c->need_ = method.key_size + (server->keys->users.empty() ? 0 : kIdentityHeaderSize) + kFixedHeader + kTagSize;
  c->server_ = std::move(server);
  c->unit_ = Unit::kRequest;
  return c;
}

// Leaves unit_ and need_ unset; Client and Server fill them in before the first Read.
Conn::Conn(common::net::ConnPtr inner, const Method& method, bool client, Fixed fixed)
    : LayerConn(std::move(inner)), method_(method), client_(client), fixed_(std::move(fixed)) {}

// ---- reading

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  if (read_err_) co_return IoResult{0, read_err_};
  if (buf.empty()) co_return IoResult{0, {}};
  for (;;) {
    if (plain_b_ < plain_e_) {
      const size_t n = std::min(buf.size(), plain_e_ - plain_b_);
      std::memcpy(buf.data(), rx_.get() + plain_b_, n);
      plain_b_ += n;
      co_return IoResult{n, {}};
    }
    // need_ > kTagSize keeps zero-length chunks off this path, where they would return 0 bytes
    // without an error. Decode handles them and the loop goes on.
    if (unit_ == Unit::kBody && w_ - r_ >= need_ && need_ > kTagSize && buf.size() >= need_ - kTagSize) {
      // A whole chunk at hand and room for its data: opened straight into the caller's buffer.
      const size_t n = need_ - kTagSize;
      const bool ok = rx_aead_->OpenTo(rx_nonce_.Get(), Rx().subspan(r_, need_), buf.first(n));
      rx_nonce_.Advance();
      r_ += need_;
      if (!ok) {
        read_err_ = frame::ErrOpen();
        co_return IoResult{0, read_err_};
      }
      unit_ = Unit::kLength;
      need_ = kLengthUnit;
      co_return IoResult{n, {}};
    }
    if (w_ - r_ >= need_) {
      if (Error err = Decode()) {
        // The decoders change unit_ only on success, so after a failure it still names the unit
        // that was refused.
        if (!client_ && (unit_ == Unit::kRequest || unit_ == Unit::kVariableHeader)) err = co_await Refuse();
        read_err_ = err;
        co_return IoResult{0, err};
      }
      continue;
    }
    const bool header = unit_ == Unit::kRequest || unit_ == Unit::kResponseHeader;
    if (!rx_) TakeRx(header ? kFirstRxSize : kRxSize);
    // Grows to the full buffer once the fixed header is decoded, or when the header itself does
    // not fit. All plaintext has been handed out by now, so only the undecoded bytes from r_ to w_
    // need to be carried over.
    if (rx_size_ < kRxSize && (!header || need_ > rx_size_)) {
      auto full = std::make_unique_for_overwrite<std::byte[]>(kRxSize);
      std::memcpy(full.get(), rx_.get() + r_, w_ - r_);
      rx_ = std::move(full);
      rx_size_ = kRxSize;
      w_ -= r_;
      r_ = 0;
    } else if (need_ > rx_size_ - r_) {
      std::memmove(rx_.get(), rx_.get() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    // The request may come in pieces (a relay or a slow link splits it anywhere): it is read on
    // until whole, within the handshake bound the listener set on the connection.
    IoResult got = co_await inner_->Read(Rx().subspan(w_));
    w_ += got.n;
    // Bytes that arrive together with an error count first: if they complete the unit it is
    // decoded, and the error is not kept.
    if (got.err && w_ - r_ < need_) {
      Error err = got.err;
      // Only an end between chunks, with nothing buffered and a length due, is a clean EOF.
      // Anywhere else the stream was cut short.
      if (err.Is(Error::EOF_()) && (w_ != r_ || unit_ != Unit::kLength)) err = Error::UnexpectedEOF();
      // A request that never came whole was already waited for as long as any handshake is.
      const bool refuse = !client_ && (unit_ == Unit::kRequest || unit_ == Unit::kVariableHeader);
      if (refuse && !err.IsTimeout()) err = co_await Refuse();
      read_err_ = err;
      co_return IoResult{0, err};
    }
  }
}

void Conn::TakeRx(size_t size) {
  rx_ = std::make_unique_for_overwrite<std::byte[]>(size);
  rx_size_ = size;
}

// Consumes the unit before looking at it, so r_ moves on even when decoding fails. Opening happens
// in place, which is why plaintext can be described by offsets into rx_.
Error Conn::Decode() {
  std::span<std::byte> unit(rx_.get() + r_, need_);
  r_ += need_;
  switch (unit_) {
    case Unit::kRequest:
      return DecodeRequest(unit);
    case Unit::kVariableHeader:
      return DecodeVariableHeader(unit);
    case Unit::kResponseHeader:
      return DecodeResponseHeader(unit);
    case Unit::kLength: {
      const bool ok = rx_aead_->Open(rx_nonce_.Get(), unit);
      rx_nonce_.Advance();
      if (!ok) return frame::ErrOpen();
      // A zero length is followed by a tag-only chunk, opened and skipped as the body below.
      unit_ = Unit::kBody;
      need_ = GetU16(unit.data()) + kTagSize;
      return {};
    }
    case Unit::kBody: {
      const bool ok = rx_aead_->Open(rx_nonce_.Get(), unit);
      rx_nonce_.Advance();
      if (!ok) return frame::ErrOpen();
      plain_b_ = unit.data() - rx_.get();
      // For a zero-length chunk both offsets are equal, so Read finds no plaintext and goes on to
      // the next length.
      plain_e_ = plain_b_ + unit.size() - kTagSize;
      unit_ = Unit::kLength;
      need_ = kLengthUnit;
      return {};
    }
  }
  return {};
}

Error Conn::DecodeRequest(std::span<std::byte> unit) {
  const size_t salt_size = method_.key_size;
  auto salt = unit.first(salt_size);
  auto rest = unit.subspan(salt_size);
  const ServerKeys& keys = *server_->keys;
  key_ = keys.key;
  if (!keys.users.empty()) {
    // The identity header yields the hash of the user's key, which selects the key for the rest of
    // the request. An unknown hash is refused before any session key is derived.
    auto hash = OpenStreamIdentityHeader(method_, keys.key, salt, rest.first<kIdentityHeaderSize>());
    auto it = keys.users.find(HashKey(hash));
    if (it == keys.users.end()) return ErrBadHeader();
    key_ = it->second.key;
    user_ = it->second.name;
    rest = rest.subspan(kIdentityHeaderSize);
  }
  rx_aead_ = SessionAead(method_, key_, salt);
  const bool ok = rx_aead_->Open(rx_nonce_.Get(), rest);
  rx_nonce_.Advance();
  // The order matters: the fields hold plaintext only after a successful open, so `ok` is tested
  // first.
  if (!ok || rest[0] != std::byte{kClientType} || !FreshTimestamp(GetU64(rest.data() + 1))) return ErrBadHeader();
  // Only an authenticated salt is stored: unauthenticated ones would let anyone fill the store.
  if (!server_->salts.Add(salt)) return ErrBadHeader();
  // Copied because the salt lies in rx_, whose contents are moved or overwritten later.
  // FirstResponse echoes it, and Write takes a non-empty value as the sign that a request was
  // accepted.
  request_salt_.assign(salt.begin(), salt.end());
  unit_ = Unit::kVariableHeader;
  need_ = GetU16(rest.data() + 9) + kTagSize;
  return {};
}

Error Conn::DecodeVariableHeader(std::span<std::byte> unit) {
  const bool ok = rx_aead_->Open(rx_nonce_.Get(), unit);
  rx_nonce_.Advance();
  if (!ok) return ErrBadHeader();
  auto plain = unit.first(unit.size() - kTagSize);
  auto addr = socks5::SplitAddr({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
  // A domain address (type 3) takes a type byte, a length byte, the name and a 2-byte port, so
  // fewer than 5 bytes means an empty name.
  if (addr.empty() || (addr.Type() == 3 && addr.size() < 1 + 1 + 1 + 2)) return ErrBadHeader();
  size_t at = addr.size();
  if (plain.size() < at + 2) return ErrBadHeader();
  const size_t padding = GetU16(plain.data() + at);
  at += 2;
  // The check above guarantees plain.size() >= at, so the subtraction cannot wrap.
  if (padding > kMaxPadding || plain.size() - at < padding) return ErrBadHeader();
  at += padding;
  if (at == plain.size() && padding == 0) return ErrBadHeader();
  // The target goes right in front of the first payload, so the two read as one stream.
  const size_t begin = (plain.data() - rx_.get()) + at - addr.size();
  // For a 7-byte IPv4 target without padding, at is 9 and the target moves from offset 0 to 2,
  // over the padding length and up against the payload.
  std::memmove(rx_.get() + begin, addr.data(), addr.size());
  plain_b_ = begin;
  plain_e_ = (plain.data() - rx_.get()) + plain.size();
  unit_ = Unit::kLength;
  need_ = kLengthUnit;
  return {};
}

Error Conn::DecodeResponseHeader(std::span<std::byte> unit) {
  const size_t salt_size = method_.key_size;
  rx_aead_ = SessionAead(method_, key_, unit.first(salt_size));
  auto header = unit.subspan(salt_size);
  const bool ok = rx_aead_->Open(rx_nonce_.Get(), header);
  rx_nonce_.Advance();
  // The echoed salt ties the response to this very request; a valid response to another one fails
  // here.
  if (!ok || header[0] != std::byte{kServerType} || !FreshTimestamp(GetU64(header.data() + 1)) ||
      std::memcmp(header.data() + 9, request_salt_.data(), salt_size) != 0) {
    return ErrBadHeader();
  }
  // The header already gave the first chunk's length, so a body follows directly, without a length
  // unit.
  unit_ = Unit::kBody;
  need_ = GetU16(header.data() + 9 + salt_size) + kTagSize;
  return {};
}

Task<Error> Conn::Refuse() {
  // Every bad request ends the same way, whatever it was and however many bytes it had: the
  // peer sees our FIN and nothing else until it closes.
  inner_->CloseWrite();
  // Replaces the earlier read deadline. What is read here lands at the start of rx_ and is thrown
  // away; Read never decodes again, as it stores the returned error.
  inner_->SetReadDeadline(common::net::DeadlineAfter(kRefuseLimit));
  if (!rx_) TakeRx(kFirstRxSize);
  for (;;) {
    IoResult r = co_await inner_->Read(Rx());
    if (r.err) break;
  }
  co_return ErrBadHeader();
}

// ---- writing

size_t Conn::SealInPlace(std::span<std::byte> out, size_t n) {
  tx_aead_->Seal(tx_nonce_.Get(), out.first(n + kTagSize), n);
  tx_nonce_.Advance();
  return n + kTagSize;
}

// The data plus one sealed length and one tag per started chunk, and 0 for no data. With 16-byte
// tags, 100 bytes take 100 + 18 + 16 = 134.
size_t Conn::PairsSize(size_t n) { return n + (n + kMaxChunk - 1) / kMaxChunk * (kLengthUnit + kTagSize); }

// Uses two nonces per pair, the length's and then the data's, matching the order in which the
// reader opens them.
size_t Conn::SealPairsTo(std::span<const std::byte> data, std::span<std::byte> out) {
  size_t at = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk);
    PutU16(out.data() + at, static_cast<uint16_t>(n));
    at += SealInPlace(out.subspan(at), 2);
    // Sealed straight from the caller's bytes into the send buffer.
    tx_aead_->SealTo(tx_nonce_.Get(), data.first(n), out.subspan(at, n + kTagSize));
    tx_nonce_.Advance();
    at += n + kTagSize;
    data = data.subspan(n);
  }
  return at;
}

// Expects the whole target address at the front of `data`. A bad address fails before tx_aead_ is
// set, so nothing is sent and a later write can still start the request.
Result<common::buf::PooledBuffer> Conn::FirstRequest(std::span<const std::byte> data) {
  auto addr = socks5::SplitAddr({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (addr.empty()) return Error::New("invalid request address");
  auto payload = data.subspan(addr.size());
  const size_t padding = fixed_.padding ? *fixed_.padding : payload.empty() ? RandomPadding() : 0;
  // Caps the variable header at kMaxChunk, because its size travels in a 2-byte field. Payload
  // beyond that follows as ordinary pairs.
  const size_t first = std::min(payload.size(), kMaxChunk - addr.size() - 2 - padding);
  const size_t var_size = addr.size() + 2 + padding + first;
  const auto& identity = keys_->identity;
  const size_t salt = request_salt_.size();

  // The whole request is laid out in one send buffer: nothing is copied twice or regrown.
  auto out = common::buf::PooledBuffer::Get(salt + identity.size() * kIdentityHeaderSize + kFixedHeader + kTagSize +
                                            var_size + kTagSize + PairsSize(payload.size() - first));
  std::byte* p = out.data();
  std::memcpy(p, request_salt_.data(), salt);
  size_t at = salt;
  for (size_t i = 0; i < identity.size(); ++i) {
    // Each identity header names the next key in the chain: with identities A and B and user key
    // U, A's header names B and B's names U.
    const Key& next = i + 1 < identity.size() ? identity[i + 1] : keys_->user;
    auto eih = StreamIdentityHeader(method_, identity[i], next, request_salt_);
    std::memcpy(p + at, eih.data(), eih.size());
    at += eih.size();
  }
  tx_aead_ = SessionAead(method_, key_, request_salt_);
  p[at] = std::byte{kClientType};
  PutU64(p + at + 1, static_cast<uint64_t>(NowSeconds()));
  PutU16(p + at + 9, static_cast<uint16_t>(var_size));
  at += SealInPlace(out.span().subspan(at), kFixedHeader);

  std::byte* var = p + at;
  std::memcpy(var, addr.data(), addr.size());
  PutU16(var + addr.size(), static_cast<uint16_t>(padding));
  std::memset(var + addr.size() + 2, 0, padding);
  if (first) std::memcpy(var + addr.size() + 2 + padding, payload.data(), first);
  at += SealInPlace(out.span().subspan(at), var_size);
  SealPairsTo(payload.subspan(first), out.span().subspan(at));
  return out;
}

common::buf::PooledBuffer Conn::FirstResponse(std::span<const std::byte> data) {
  const size_t salt = method_.key_size;
  // This chunk follows the header without a length unit of its own; the header's last field
  // carries its size.
  const size_t first = std::min(data.size(), kMaxChunk);
  const size_t header = kFixedHeader + salt;
  auto out = common::buf::PooledBuffer::Get(salt + header + kTagSize + first + kTagSize +
                                            PairsSize(data.size() - first));
  std::byte* p = out.data();
  if (fixed_.salt.empty()) {
    frame::RandomBytes(out.span().first(salt));
  } else {
    std::memcpy(p, fixed_.salt.data(), salt);
  }
  tx_aead_ = SessionAead(method_, key_, out.span().first(salt));
  size_t at = salt;
  p[at] = std::byte{kServerType};
  PutU64(p + at + 1, static_cast<uint64_t>(NowSeconds()));
  // The client compares these bytes with the salt it sent. The length field after them assumes
  // that the request's salt is key_size bytes long.
  std::memcpy(p + at + 9, request_salt_.data(), request_salt_.size());
  PutU16(p + at + 9 + salt, static_cast<uint16_t>(first));
  at += SealInPlace(out.span().subspan(at), header);
  tx_aead_->SealTo(tx_nonce_.Get(), data.first(first), out.span().subspan(at, first + kTagSize));
  tx_nonce_.Advance();
  at += first + kTagSize;
  SealPairsTo(data.subspan(first), out.span().subspan(at));
  return out;
}

// tx_aead_ tells whether the headers have been built. Sealing takes nonces without a lock, and the
// sealed buffers must reach the peer in that same order, so writes must not overlap.
Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (write_err_) co_return IoResult{0, write_err_};
  // An empty write sends nothing, not even the headers; the first write with data still starts the
  // stream.
  if (data.empty()) co_return IoResult{0, {}};
  common::buf::PooledBuffer out;
  if (tx_aead_) {
    // A relay chunk is one pair in one pooled buffer.
    out = common::buf::PooledBuffer::Get(PairsSize(data.size()));
    SealPairsTo(data, out.span());
  } else if (client_) {
    auto request = FirstRequest(data);
    if (!request) co_return IoResult{0, request.error()};
    out = std::move(*request);
  } else {
    if (request_salt_.empty()) co_return IoResult{0, Error::New("write before the request was read")};
    out = FirstResponse(data);
  }
  IoResult r = co_await inner_->Write(out.span());
  // The nonces for this data are spent and the peer may hold only part of it, so the stream cannot
  // resume and the error is kept for all later writes.
  if (r.err) {
    write_err_ = r.err;
    co_return IoResult{0, r.err};
  }
  // Counts the caller's bytes, including the client's target address, and not the larger sealed
  // size.
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
