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

constexpr size_t kFixedHeader = 1 + 8 + 2;
constexpr size_t kLengthUnit = 2 + kTagSize;
// The largest unit read at once is a full data chunk; room for two keeps a read going while one
// is decoded.
constexpr size_t kRxSize = 2 * (kMaxChunk + kTagSize + kLengthUnit);
// How long a refused connection is read on before it is dropped.
constexpr auto kRefuseLimit = std::chrono::seconds(60);

std::string HashKey(std::span<const std::byte> hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

size_t RandomPadding() { return 1 + common::utils::FastRand64() % kMaxPadding; }

}  // namespace

const Error& ErrBadHeader() {
  static const Error err = Error::Sentinel("bad request");
  return err;
}

bool SaltStore::Add(std::span<const std::byte> salt) {
  const Duration now = GetClock().Monotonic();
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  while (!order_.empty() && order_.front().first <= now) {
    salts_.erase(order_.front().second);
    order_.pop_front();
  }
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

Result<std::shared_ptr<ServerKeys>> ServerKeys::Multi(const Method& method, std::string_view identity,
                                                      const std::vector<std::pair<std::string, std::string>>& users) {
  if (!method.identity_headers) return Error::Format("{} carries no identity headers", method.name);
  auto keys = TRY(Single(method, identity));
  for (const auto& [name, text] : users) {
    Key key = TRY(DecodeKey(method, text));
    std::string hash = HashKey(KeyHash(key));
    keys->users[hash] = User{name, std::move(key)};
  }
  return keys;
}

std::shared_ptr<Conn> Conn::Client(common::net::ConnPtr inner, const Method& method, std::shared_ptr<const Keys> keys,
                                   Fixed fixed) {
  auto c = std::make_shared<Conn>(std::move(inner), method, true, std::move(fixed));
  c->keys_ = std::move(keys);
  c->key_ = c->keys_->user;
  c->request_salt_ = c->fixed_.salt;
  if (c->request_salt_.empty()) {
    c->request_salt_.resize(method.key_size);
    frame::RandomBytes(c->request_salt_);
  }
  c->unit_ = Unit::kResponseHeader;
  c->need_ = method.key_size + kFixedHeader + method.key_size + kTagSize;
  return c;
}

std::shared_ptr<Conn> Conn::Server(common::net::ConnPtr inner, std::shared_ptr<ServerState> server, Fixed fixed) {
  const Method& method = *server->keys->method;
  auto c = std::make_shared<Conn>(std::move(inner), method, false, std::move(fixed));
  c->need_ = method.key_size + (server->keys->users.empty() ? 0 : kIdentityHeaderSize) + kFixedHeader + kTagSize;
  c->server_ = std::move(server);
  c->unit_ = Unit::kRequest;
  return c;
}

Conn::Conn(common::net::ConnPtr inner, const Method& method, bool client, Fixed fixed)
    : LayerConn(std::move(inner)), method_(method), client_(client), fixed_(std::move(fixed)) {}

// ---- reading

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  if (read_err_) co_return IoResult{0, read_err_};
  if (buf.empty()) co_return IoResult{0, {}};
  for (;;) {
    if (plain_b_ < plain_e_) {
      const size_t n = std::min(buf.size(), plain_e_ - plain_b_);
      std::memcpy(buf.data(), rx_.data() + plain_b_, n);
      plain_b_ += n;
      co_return IoResult{n, {}};
    }
    if (unit_ == Unit::kBody && w_ - r_ >= need_ && need_ > kTagSize && buf.size() >= need_ - kTagSize) {
      // A whole chunk at hand and room for its data: opened straight into the caller's buffer.
      const size_t n = need_ - kTagSize;
      const bool ok = rx_aead_->OpenTo(rx_nonce_.Get(), std::span(rx_).subspan(r_, need_), buf.first(n));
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
        if (!client_ && (unit_ == Unit::kRequest || unit_ == Unit::kVariableHeader)) err = co_await Refuse();
        read_err_ = err;
        co_return IoResult{0, err};
      }
      continue;
    }
    if (rx_.empty()) rx_.resize(kRxSize);
    if (need_ > rx_.size() - r_) {
      std::memmove(rx_.data(), rx_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    IoResult got = co_await inner_->Read(std::span(rx_).subspan(w_));
    w_ += got.n;
    const bool first = std::exchange(first_read_, false);
    // The request's fixed part must come with the first read: a server that waited for more would
    // tell a prober how many bytes it takes.
    if (!client_ && first && w_ - r_ < need_) {
      read_err_ = co_await Refuse();
      co_return IoResult{0, read_err_};
    }
    if (got.err && w_ - r_ < need_) {
      Error err = got.err;
      if (err.Is(Error::EOF_()) && (w_ != r_ || unit_ != Unit::kLength)) err = Error::UnexpectedEOF();
      if (!client_ && (unit_ == Unit::kRequest || unit_ == Unit::kVariableHeader)) err = co_await Refuse();
      read_err_ = err;
      co_return IoResult{0, err};
    }
  }
}

Error Conn::Decode() {
  std::span<std::byte> unit(rx_.data() + r_, need_);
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
      plain_b_ = unit.data() - rx_.data();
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
  if (!ok || rest[0] != std::byte{kClientType} || !FreshTimestamp(GetU64(rest.data() + 1))) return ErrBadHeader();
  // Only an authenticated salt is stored: unauthenticated ones would let anyone fill the store.
  if (!server_->salts.Add(salt)) return ErrBadHeader();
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
  if (addr.empty() || (addr.Type() == 3 && addr.size() < 1 + 1 + 1 + 2)) return ErrBadHeader();
  size_t at = addr.size();
  if (plain.size() < at + 2) return ErrBadHeader();
  const size_t padding = GetU16(plain.data() + at);
  at += 2;
  if (padding > kMaxPadding || plain.size() - at < padding) return ErrBadHeader();
  at += padding;
  if (at == plain.size() && padding == 0) return ErrBadHeader();
  // The target goes right in front of the first payload, so the two read as one stream.
  const size_t begin = (plain.data() - rx_.data()) + at - addr.size();
  std::memmove(rx_.data() + begin, addr.data(), addr.size());
  plain_b_ = begin;
  plain_e_ = (plain.data() - rx_.data()) + plain.size();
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
  if (!ok || header[0] != std::byte{kServerType} || !FreshTimestamp(GetU64(header.data() + 1)) ||
      std::memcmp(header.data() + 9, request_salt_.data(), salt_size) != 0) {
    return ErrBadHeader();
  }
  unit_ = Unit::kBody;
  need_ = GetU16(header.data() + 9 + salt_size) + kTagSize;
  return {};
}

Task<Error> Conn::Refuse() {
  // Every bad request ends the same way, whatever it was and however many bytes it had: the
  // peer sees our FIN and nothing else until it closes.
  inner_->CloseWrite();
  inner_->SetReadDeadline(common::net::DeadlineAfter(kRefuseLimit));
  if (rx_.empty()) rx_.resize(kRxSize);
  for (;;) {
    IoResult r = co_await inner_->Read(rx_);
    if (r.err) break;
  }
  co_return ErrBadHeader();
}

// ---- writing

void Conn::SealChunk(std::span<const std::byte> plain) {
  const size_t at = wbuf_.size();
  wbuf_.resize(at + plain.size() + kTagSize);
  if (!plain.empty()) std::memcpy(wbuf_.data() + at, plain.data(), plain.size());
  tx_aead_->Seal(tx_nonce_.Get(), std::span(wbuf_).subspan(at), plain.size());
  tx_nonce_.Advance();
}

void Conn::SealPairs(std::span<const std::byte> data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk);
    std::byte len[2];
    PutU16(len, static_cast<uint16_t>(n));
    SealChunk(len);
    SealChunk(data.first(n));
    data = data.subspan(n);
  }
}

size_t Conn::PairsSize(size_t n) { return n + (n + kMaxChunk - 1) / kMaxChunk * (kLengthUnit + kTagSize); }

size_t Conn::SealPairsTo(std::span<const std::byte> data, std::span<std::byte> out) {
  size_t at = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk);
    PutU16(out.data() + at, static_cast<uint16_t>(n));
    tx_aead_->Seal(tx_nonce_.Get(), out.subspan(at, kLengthUnit), 2);
    tx_nonce_.Advance();
    at += kLengthUnit;
    // Sealed straight from the caller's bytes into the send buffer.
    tx_aead_->SealTo(tx_nonce_.Get(), data.first(n), out.subspan(at, n + kTagSize));
    tx_nonce_.Advance();
    at += n + kTagSize;
    data = data.subspan(n);
  }
  return at;
}

Error Conn::FirstRequest(std::span<const std::byte> data) {
  auto addr = socks5::SplitAddr({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (addr.empty()) return Error::New("invalid request address");
  auto payload = data.subspan(addr.size());
  const size_t padding = fixed_.padding ? *fixed_.padding : payload.empty() ? RandomPadding() : 0;
  const size_t first = std::min(payload.size(), kMaxChunk - addr.size() - 2 - padding);

  wbuf_.assign(request_salt_.begin(), request_salt_.end());
  const auto& identity = keys_->identity;
  for (size_t i = 0; i < identity.size(); ++i) {
    const Key& next = i + 1 < identity.size() ? identity[i + 1] : keys_->user;
    auto eih = StreamIdentityHeader(method_, identity[i], next, request_salt_);
    wbuf_.insert(wbuf_.end(), eih.begin(), eih.end());
  }
  tx_aead_ = SessionAead(method_, key_, request_salt_);
  const size_t var_size = addr.size() + 2 + padding + first;
  std::byte fixed[kFixedHeader];
  fixed[0] = std::byte{kClientType};
  PutU64(fixed + 1, static_cast<uint64_t>(NowSeconds()));
  PutU16(fixed + 9, static_cast<uint16_t>(var_size));
  SealChunk(fixed);

  std::vector<std::byte> var(var_size);
  std::memcpy(var.data(), addr.data(), addr.size());
  PutU16(var.data() + addr.size(), static_cast<uint16_t>(padding));
  if (first) std::memcpy(var.data() + addr.size() + 2 + padding, payload.data(), first);
  SealChunk(var);
  SealPairs(payload.subspan(first));
  return {};
}

void Conn::FirstResponse(std::span<const std::byte> data, size_t first) {
  std::vector<std::byte> salt = fixed_.salt;
  if (salt.empty()) {
    salt.resize(method_.key_size);
    frame::RandomBytes(salt);
  }
  wbuf_.assign(salt.begin(), salt.end());
  tx_aead_ = SessionAead(method_, key_, salt);
  std::vector<std::byte> header(kFixedHeader + method_.key_size);
  header[0] = std::byte{kServerType};
  PutU64(header.data() + 1, static_cast<uint64_t>(NowSeconds()));
  std::memcpy(header.data() + 9, request_salt_.data(), request_salt_.size());
  PutU16(header.data() + 9 + method_.key_size, static_cast<uint16_t>(first));
  SealChunk(header);
  SealChunk(data.first(first));
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (write_err_) co_return IoResult{0, write_err_};
  if (data.empty()) co_return IoResult{0, {}};
  if (tx_aead_) {
    // A relay chunk is one pair in one pooled buffer.
    auto out = common::buf::PooledBuffer::Get(PairsSize(data.size()));
    IoResult r = co_await inner_->Write(out.span().first(SealPairsTo(data, out.span())));
    if (r.err) {
      write_err_ = r.err;
      co_return IoResult{0, r.err};
    }
    co_return IoResult{data.size(), {}};
  }
  wbuf_.clear();
  if (client_) {
    if (Error err = FirstRequest(data)) co_return IoResult{0, err};
  } else {
    if (request_salt_.empty()) co_return IoResult{0, Error::New("write before the request was read")};
    const size_t first = std::min(data.size(), kMaxChunk);
    FirstResponse(data, first);
    SealPairs(data.subspan(first));
  }
  IoResult r = co_await inner_->Write(wbuf_);
  std::vector<std::byte>().swap(wbuf_);  // only the first write uses it
  if (r.err) {
    write_err_ = r.err;
    co_return IoResult{0, r.err};
  }
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
