/*
 * Carries requests and datagrams over a shadowaead connection and reuses such connections between
 * requests. Snell strips the server's reply from the front of the incoming stream, guided by its
 * reply flag; HalfClose ends a request and clears that flag, so the next read expects a reply
 * again. The packet functions put an address in front of each datagram and rely on one read giving
 * one packet. Pool hands out connections wrapped in PoolConn, whose Close starts a task that
 * half-closes the connection and then queues it as idle or closes it.
 */
#include "transport/snell/snell.hpp"

#include <sodium.h>

#include <cstring>

#include "base/clock.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/read_full.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::snell {

namespace ss = shadowsocks::shadowaead;
using common::net::AddrPort;

namespace {

constexpr size_t kSaltSize = 16;

class snellCipher final : public ss::Cipher {
 public:
  snellCipher(std::string psk, size_t key_size, Result<common::frame::AeadPtr> (*make)(std::span<const std::byte>))
      : psk_(std::move(psk)), keySize_(key_size), make_(make) {}

  Result<common::frame::AeadPtr> Encrypter(std::span<const std::byte> salt) const override { return Derive(salt); }
  Result<common::frame::AeadPtr> Decrypter(std::span<const std::byte> salt) const override { return Derive(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  // Argon2id, 3 passes over 8 KiB, one lane, 32 bytes of output cut to the key size.
  Result<common::frame::AeadPtr> Derive(std::span<const std::byte> salt) const {
    // crypto_pwhash takes no salt length and reads exactly crypto_pwhash_SALTBYTES bytes, so a
    // shorter salt would be read past its end.
    if (salt.size() != crypto_pwhash_SALTBYTES) return Error::New("snell: bad salt size");
    std::array<unsigned char, 32> out;
    if (crypto_pwhash(out.data(), out.size(), psk_.data(), psk_.size(),
                      reinterpret_cast<const unsigned char*>(salt.data()), 3, 8 * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return Error::New("snell: key derivation failed");
    }
    // The key is a prefix of the 32-byte output, so keySize_ must not exceed 32; NewCipher passes
    // 32 or 16.
    return make_(std::as_bytes(std::span(out).first(keySize_)));
  }

  std::string psk_;
  size_t keySize_;
  Result<common::frame::AeadPtr> (*make_)(std::span<const std::byte>);
};

Error ErrInsufficientUDP() { return Error::New("insufficient UDP length"); }

}  // namespace

ss::CipherPtr NewCipher(std::string psk, int version) {
  if (version == 1) return std::make_shared<snellCipher>(std::move(psk), 32, common::frame::NewChacha20Poly1305);
  return std::make_shared<snellCipher>(std::move(psk), 16, common::frame::NewAesGcm);
}

// Layout: version 1, command, a zero client-id length, host length, host, big-endian port. For
// "example.com", port 443 and version 2 that is 01 05 00 0b, the 11 name bytes, then 01 bb: 17
// bytes. Version 3 uses the same command as version 1.
Result<std::vector<std::byte>> TCPHeader(std::string_view host, uint16_t port, int version) {
  // The length byte cannot describe a longer name; cutting it would send the wrong host.
  if (host.size() > 255) return Error::New("snell: host name too long");
  std::vector<std::byte> b;
  b.reserve(6 + host.size());
  b.push_back(std::byte{1});
  b.push_back(std::byte{version == 2 ? kCommandConnectV2 : kCommandConnect});
  b.push_back(std::byte{0});
  b.push_back(static_cast<std::byte>(host.size()));
  for (char c : host) b.push_back(static_cast<std::byte>(c));
  b.push_back(static_cast<std::byte>(port >> 8));
  b.push_back(static_cast<std::byte>(port));
  return b;
}

Task<Error> WriteHeader(common::net::Conn& conn, std::string_view host, uint16_t port, int version) {
  auto header = TCPHeader(host, port, version);
  if (!header) co_return header.error();
  co_return (co_await conn.Write(*header)).err;
}

Task<Error> WriteUDPHeader(common::net::Conn& conn, int version) {
  if (version < 3) co_return Error::New("unsupport UDP version");
  static constexpr std::array<std::byte, 3> kHeader{std::byte{1}, std::byte{kCommandUDP}, std::byte{0}};
  co_return (co_await conn.Write(kHeader)).err;
}

// Each length is checked before the bytes it covers are read, so the caller can retry from the
// start of the header with more input. Version and command are judged as soon as 3 bytes are
// there, without waiting for the rest.
Result<std::optional<Request>> DecodeRequest(std::span<const std::byte> b) {
  if (b.size() < 3) return std::optional<Request>{};
  if (b[0] != std::byte{1}) return Error::New("snell: unknown request version");
  Request r;
  r.command = static_cast<uint8_t>(b[1]);
  const size_t id_len = static_cast<uint8_t>(b[2]);
  size_t off = 3 + id_len;
  // A UDP request ends after the client id and has no host or port. With an empty id its size is
  // 3.
  if (r.command == kCommandUDP) {
    if (b.size() < off) return std::optional<Request>{};
    r.size = off;
    return std::optional<Request>(std::move(r));
  }
  if (r.command != kCommandConnect && r.command != kCommandConnectV2) return Error::New("snell: unknown command");
  if (b.size() < off + 1) return std::optional<Request>{};
  const size_t host_len = static_cast<uint8_t>(b[off]);
  off += 1;
  // The 2 covers the port. For an 11-byte host and no client id, off is 4 here, so 17 bytes are
  // needed, which is also the size reported.
  if (b.size() < off + host_len + 2) return std::optional<Request>{};
  r.host.assign(reinterpret_cast<const char*>(b.data() + off), host_len);
  off += host_len;
  r.port = static_cast<uint16_t>(static_cast<uint8_t>(b[off]) << 8 | static_cast<uint8_t>(b[off + 1]));
  r.size = off + 2;
  return std::optional<Request>(std::move(r));
}

// The base is initialised before aead_, so it copies the pointer before the member takes it by
// move.
Snell::Snell(std::shared_ptr<ss::Conn> aead) : WrapperConn(aead), aead_(std::move(aead)) {}

Task<IoResult> Snell::Read(std::span<std::byte> buf) {
  if (reply_) co_return co_await aead_->Read(buf);
  // Set first: a failed reply read is not tried again.
  reply_ = true;
  std::array<std::byte, 2> head;
  IoResult r = co_await common::net::ReadFull(*aead_, std::span(head).first(1));
  if (r.err) co_return IoResult{0, r.err};
  switch (static_cast<uint8_t>(head[0])) {
    case kReplyTunnel:
      co_return co_await aead_->Read(buf);
    case kReplyError: {
      // Reuses head for the error code and the message length, overwriting the reply byte. The
      // bytes 02 05 03 "bad" yield code 5 and message "bad".
      r = co_await common::net::ReadFull(*aead_, head);
      if (r.err) co_return IoResult{0, r.err};
      std::string msg(static_cast<uint8_t>(head[1]), '\0');
      r = co_await common::net::ReadFull(*aead_, std::as_writable_bytes(std::span(msg)));
      if (r.err) co_return IoResult{0, r.err};
      co_return IoResult{0, Error::Format("server reported code: {}, message: {}", static_cast<uint8_t>(head[0]), msg)};
    }
    default:
      co_return IoResult{0, Error::New("command not support")};
  }
}

SnellPtr NewSnell(common::net::ConnPtr carrier, std::string psk, int version) {
  return std::make_shared<Snell>(ss::NewConn(std::move(carrier), NewCipher(std::move(psk), version)));
}

Task<Error> HalfClose(Snell& conn) {
  IoResult r = co_await conn.Aead().WriteZeroChunk();
  if (r.err) co_return r.err;
  // Reached only once the zero chunk is written; after a failed write the flag stays as it was.
  conn.ClearReply();
  co_return Error{};
}

namespace {

Task<IoResult> writePacket(common::net::Conn& conn, const socks5::Addr& to, std::span<const std::byte> payload) {
  auto a = to.AsBytes();
  if (a.empty()) co_return IoResult{0, Error::New("snell: no destination")};
  // Room for the worst case: the command byte, 3 spare bytes, a 255-byte name and its port, then
  // the payload.
  auto buf = common::buf::PooledBuffer::Get(1 + 3 + 255 + 2 + payload.size());
  size_t off = 0;
  auto put = [&](std::span<const std::byte> s) {
    if (s.empty()) return;
    std::memcpy(buf.data() + off, s.data(), s.size());
    off += s.size();
  };
  auto put_byte = [&](uint8_t v) { buf.data()[off++] = std::byte{v}; };
  put_byte(1);
  switch (static_cast<uint8_t>(a[0])) {
    case socks5::kAtypIPv4:
      // A zero where a domain's length byte would stand says that an IP version and address
      // follow.
      put_byte(0);
      put_byte(4);
      // Six bytes are the IPv4 address and its port, already in wire order; the IPv6 case takes 16
      // + 2.
      put(a.subspan(1, 6));
      break;
    case socks5::kAtypIPv6:
      put_byte(0);
      put_byte(6);
      put(a.subspan(1, 18));
      break;
    default:  // domain: its length byte, the name and the port as they stand
      put(a.subspan(1));
      break;
  }
  put(payload);
  IoResult r = co_await conn.Write(std::span<const std::byte>(buf.data(), off));
  if (r.err) co_return IoResult{0, r.err};
  // Counts payload only, without the header, so that WritePacket can advance through the datagram
  // by this number.
  co_return IoResult{payload.size(), {}};
}

}  // namespace

Task<IoResult> WritePacket(common::net::Conn& conn, const socks5::Addr& to, std::span<const std::byte> payload) {
  // An empty payload must take this path: it still sends a packet with just the header, whereas
  // the loop below would send nothing.
  if (payload.size() <= kMaxUDPPayload) co_return co_await writePacket(conn, to, payload);
  size_t done = 0;
  while (done < payload.size()) {
    // A payload of 20000 bytes goes out as 16383 and then 3617, each with its own copy of the
    // address header.
    size_t n = std::min(kMaxUDPPayload, payload.size() - done);
    IoResult r = co_await writePacket(conn, to, payload.subspan(done, n));
    done += r.n;
    if (r.err) co_return IoResult{done, r.err};
  }
  co_return IoResult{done, {}};
}

ReadPacketResult DecodeServerPacket(std::span<const std::byte> p, std::span<std::byte> buf) {
  if (p.empty()) return {{}, 0, ErrInsufficientUDP()};
  const auto* u = reinterpret_cast<const uint8_t*>(p.data());
  AddrPort from;
  size_t head = 0;
  if (u[0] == 4) {
    if (p.size() < 7) return {{}, 0, ErrInsufficientUDP()};
    from.addr = common::net::IPAddr::V4({u[1], u[2], u[3], u[4]});
    head = 7;
  } else if (u[0] == 6) {
    if (p.size() < 19) return {{}, 0, ErrInsufficientUDP()};
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), u + 1, 16);
    from.addr = common::net::IPAddr::V6(a);
    head = 19;
  } else {
    return {{}, 0, Error::New("ip version invalid")};
  }
  // The port is the last two header bytes for both address kinds, at offsets 5 and 6 for IPv4 or
  // 17 and 18 for IPv6. Bytes 00 35 give 53.
  from.port = static_cast<uint16_t>(u[head - 2] << 8 | u[head - 1]);
  const size_t n = std::min(p.size() - head, buf.size());
  if (n > 0) std::memcpy(buf.data(), p.data() + head, n);
  return {from, n, {}};
}

Task<ReadPacketResult> ReadPacket(common::net::Conn& conn, std::span<std::byte> buf) {
  // The packet is read into its own buffer because the address in front has to be taken off before
  // the payload reaches the caller.
  auto packet = common::buf::PooledBuffer::Get(kMaxUDPPayload + 1);
  IoResult r = co_await conn.Read(packet.span());
  if (r.err) co_return ReadPacketResult{{}, 0, r.err};
  co_return DecodeServerPacket(packet.span().first(r.n), buf);
}

Task<common::net::PacketConn::ReadFromResult> PacketConn::ReadFrom(std::span<std::byte> buf) {
  // Reads and writes have separate locks, so a reader waiting for a packet does not hold up
  // senders.
  auto lock = co_await rMux_.ScopedLock();
  snell::ReadPacketResult r = co_await snell::ReadPacket(*conn_, buf);
  if (r.err) co_return ReadFromResult{0, {}, r.err};
  co_return ReadFromResult{r.n, common::net::Addr::Udp(r.from), {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  // Held until every piece is written, so the pieces of two large datagrams sent at once do not
  // mix.
  auto lock = co_await wMux_.ScopedLock();
  socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  co_return co_await snell::WritePacket(*conn_, addr, data);
}

namespace {

// A pooled connection in use; closing it returns it to the pool.
class PoolConn final : public common::net::WrapperConn {
 public:
  PoolConn(SnellPtr snell, std::weak_ptr<Pool> pool) : WrapperConn(snell), snell_(std::move(snell)), pool_(std::move(pool)) {}
  // Dropping the wrapper without closing it also gives the connection back; closed_ makes sure
  // that happens once.
  ~PoolConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    // Sampled before the read, because Snell::Read sets the flag even when it fails.
    const bool consumed = snell_->ReplyConsumed();
    IoResult r = co_await snell_->Read(buf);
    // A zero-length chunk left by the previous request is skipped once on the way to the reply.
    if (r.err && r.err.Is(ss::ErrZeroChunk()) && !consumed) {
      // The zero chunk arrived where the reply was expected, so the flag is cleared and the reply
      // read again. Once the reply has been consumed, a zero chunk goes to the caller as an error
      // instead.
      snell_->ClearReply();
      co_return co_await snell_->Read(buf);
    }
    co_return r;
  }
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override { return snell_->Aead().Write(data); }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    snell_->SetReadDeadline({});
    // Close is not a coroutine and cannot await the half-close, so a task does it. The task has
    // its own pointer to the connection, which therefore outlives this wrapper.
    common::runtime::Spawn(snell_->GetExecutor(), Pool::ReturnTo(pool_, snell_), "snell pool put");
    return {};
  }

 private:
  SnellPtr snell_;
  std::weak_ptr<Pool> pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Pool::~Pool() {
  for (auto& e : idle_) e.conn->Close();
}

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Task<Result<common::net::ConnPtr>> Pool::GetContext(context::ContextPtr ctx) {
  // Connections are queued at the back as they return, so the front is the oldest. If one came
  // back 16 s ago and the next 5 s ago, the first is closed and the second handed out; at exactly
  // 15 s a connection is still used.
  const auto now = GetClock().Monotonic();
  SnellPtr got;
  std::vector<SnellPtr> stale;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      Entry e = std::move(idle_.front());
      idle_.pop_front();
      if (now - e.returned > kMaxAge) {
        stale.push_back(std::move(e.conn));
        continue;
      }
      got = std::move(e.conn);
      break;
    }
  }
  // Closing and the factory call both happen after the lock is released, so neither a close nor a
  // slow dial blocks other users of the pool.
  for (auto& s : stale) s->Close();
  if (!got) {
    auto made = co_await factory_(std::move(ctx));
    if (!made) co_return made.error();
    got = std::move(*made);
  }
  co_return common::net::ConnPtr(std::make_shared<PoolConn>(std::move(got), weak_from_this()));
}

Task<void> Pool::Put(SnellPtr conn) { co_await ReturnTo(weak_from_this(), std::move(conn)); }

Task<void> Pool::ReturnTo(std::weak_ptr<Pool> pool, SnellPtr conn) {
  // The pool may go while the half-close is under way: the connection then closes with it.
  if (Error e = co_await HalfClose(*conn)) {
    conn->Close();
    co_return;
  }
  if (auto p = pool.lock()) {
    std::lock_guard lock(p->mu_);
    // With 10 already idle, the returning connection falls through to the close at the end, as it
    // does when the pool is gone.
    if (p->idle_.size() < kCapacity) {
      p->idle_.push_back({conn, GetClock().Monotonic()});
      co_return;
    }
  }
  conn->Close();
}

}  // namespace ferrox::transport::snell
