/*
 * Serves each accepted QUIC connection with a ConnHandler that runs three spawned coroutines: a
 * datagram loop, a stream loop and an authentication timer. The loops spawn one more coroutine per
 * datagram or stream, so a command waiting for authentication does not hold up the receiving of
 * the next. Packets and Connects wait on the Auth of their version; packets then pass through
 * their association's record to handle_udp, and streams go to handle_tcp. The coroutines hold the
 * handler by shared_ptr, and it shares the options, so neither depends on the Server object
 * staying alive.
 */
#include "transport/tuic/server.hpp"

#include <openssl/crypto.h>

#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"
#include "transport/quic/congestion/select.hpp"
#include "transport/tuic/relay.hpp"

namespace ferrox::transport::tuic {

namespace net = common::net;
using net::ConnPtr;

namespace server_detail {

// Bounds what UniStream buffers for one stream, 65835 bytes, since it collects the bytes before it
// looks at the version or the command.
constexpr size_t kMaxUniCommand = 65535 + 300;

// One version's authentication of a connection: decided once; commands wait for it.
class Auth {
 public:
  // False when it was decided before.
  bool Decide(bool ok, std::string user) {
    {
      // The first caller wins. A client's Authenticate and the timer can both get here, and the
      // return value tells each whether its decision took effect and so whether it may close the
      // connection.
      std::lock_guard lock(waiters_.Lock());
      if (decided_) return false;
      decided_ = true;
      ok_ = ok;
      user_ = std::move(user);
    }
    waiters_.ReleaseAll();
    return true;
  }
  bool Ok() {
    std::lock_guard lock(waiters_.Lock());
    return ok_;
  }
  // The authenticated user once decided; nullopt when refused (or the wait was cancelled).
  Task<std::optional<std::string>> Wait() {
    // The state is checked under the lock, then the coroutine parks with the lock released and
    // checks again once woken. A Park that returns false ends the wait as a refusal.
    for (;;) {
      {
        std::lock_guard lock(waiters_.Lock());
        if (decided_) co_return ok_ ? std::optional<std::string>(user_) : std::nullopt;
      }
      if (!co_await waiters_.Park([this] { return decided_; })) co_return std::nullopt;
    }
  }

 private:
  net::deadline::Waiters waiters_;
  bool decided_ = false;
  bool ok_ = false;
  std::string user_;
};

// Shared by the association map and the packets handed to the engine, so it outlives its map
// entry. After a Dissociate, packets still in flight see write_closed through their own pointer.
struct AssocRecord {
  std::atomic<bool> write_closed{false};
  DeFragger defrag;
};

// One complete UDP packet for the engine; replies go back through its association.
class UdpPacket final : public constant::UDPPacket {
 public:
  UdpPacket(AssocWriter w, std::shared_ptr<AssocRecord> rec, std::vector<std::byte> data, net::Addr r_addr)
      : w_(std::move(w)), rec_(std::move(rec)), data_(std::move(data)), r_addr_(std::move(r_addr)) {}
  std::span<const std::byte> Data() const override { return data_; }
  // Swapping with an empty vector frees the memory at once; clear() would keep the capacity
  // allocated.
  void Drop() override { std::vector<std::byte>().swap(data_); }
  net::Addr LocalAddr() const override { return r_addr_; }
  std::optional<net::Addr> InAddr() const override { return w_.conn->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const net::Addr& addr) override {
    // The acquire load pairs with the release store made on Dissociate. A reply after that reports
    // Closed and sends nothing.
    if (rec_->write_closed.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
    Error e = co_await SendUdp(w_, data, addr);
    co_return IoResult{e ? 0 : data.size(), e};
  }

 private:
  AssocWriter w_;
  std::shared_ptr<AssocRecord> rec_;
  std::vector<std::byte> data_;
  net::Addr r_addr_;
};

// Holds the relay's writes until the version 4 Response is on the stream.
class GatedConn final : public net::WrapperConn {
 public:
  explicit GatedConn(ConnPtr inner) : WrapperConn(std::move(inner)) {}
  void Open() {
    {
      std::lock_guard lock(waiters_.Lock());
      open_ = true;
    }
    waiters_.ReleaseAll();
  }
  // Waits until Open, then forwards to the inner connection. A cancelled wait reports zero bytes
  // written, and nothing has reached the stream.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    for (;;) {
      {
        std::lock_guard lock(waiters_.Lock());
        if (open_) break;
      }
      if (!co_await waiters_.Park([this] { return open_; })) co_return IoResult{0, Error::Canceled()};
    }
    co_return co_await inner_->Write(data);
  }
  using Conn::Write;

 private:
  net::deadline::Waiters waiters_;
  bool open_ = false;
};

class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(std::shared_ptr<const ServerOptions> o, quic::ConnectionPtr conn)
      : o_(std::move(o)), conn_(std::move(conn)), id_(common::utils::NewUUIDV4().String()) {}

  // The handler must already be owned by a shared_ptr, or shared_from_this throws. Each coroutine
  // is static and takes `self` by value, so its frame keeps the handler alive until the last one
  // ends.
  void Run() {
    auto self = shared_from_this();
    const Executor ex = conn_->GetExecutor();
    common::runtime::Spawn(ex, Datagrams(self), "tuic server datagrams");
    common::runtime::Spawn(ex, Streams(self), "tuic server streams");
    common::runtime::Spawn(ex, AuthTimer(self), "tuic authentication timer");
  }

 private:
  // A version without configured credentials is switched off, and an unknown version byte gives
  // false. Callers check this before AuthOf, which maps everything but version 4 to the second
  // slot.
  bool Enabled(uint8_t version) const {
    return version == kVersion4 ? !o_->tokens.empty() : version == kVersion5 && !o_->users.empty();
  }
  Auth& AuthOf(uint8_t version) { return auth_[version == kVersion4 ? 0 : 1]; }

  static Task<void> AuthTimer(std::shared_ptr<ConnHandler> self) {
    co_await GetClock().WaitUntil(GetClock().Monotonic() + self->o_->authentication_timeout);
    // One authenticated version is enough to keep the connection.
    if ((self->Enabled(kVersion4) && self->auth_[0].Ok()) || (self->Enabled(kVersion5) && self->auth_[1].Ok())) {
      co_return;
    }
    // Refusing the undecided versions wakes the commands parked on them, which then give up.
    // `decided` stays false when every enabled version had been refused earlier; Authenticate has
    // closed the connection in that case.
    bool decided = false;
    for (uint8_t v : {kVersion4, kVersion5}) {
      if (self->Enabled(v)) decided |= self->AuthOf(v).Decide(false, "");
    }
    if (decided || (!self->Enabled(kVersion4) && !self->Enabled(kVersion5))) {
      self->conn_->Close(kCodeAuthTimeout, "AuthenticationTimeout");
    }
  }

  static Task<void> Datagrams(std::shared_ptr<ConnHandler> self) {
    for (;;) {
      auto d = co_await self->conn_->ReceiveDatagram();
      if (!d) co_return;
      // Filtered on the first byte before spawning, so an empty datagram or one for a version not
      // served costs no coroutine.
      if (d->empty() || !self->Enabled(std::to_integer<uint8_t>((*d)[0]))) continue;
      common::runtime::Spawn(self->conn_->GetExecutor(), OneDatagram(self, std::move(*d)), "tuic server datagram");
    }
  }

  static Task<void> OneDatagram(std::shared_ptr<ConnHandler> self, std::vector<std::byte> d) {
    SpanReader r(d);
    auto h = ReadHead(r);
    if (!h) co_return;
    // Version 4 takes nothing but Packets here; version 5 passes over the other types.
    if (h->type != kPacket) co_return;
    auto p = ReadPacketWithHead(*h, r);
    // The relay mode records how the packet arrived and goes into its AssocWriter, so replies use
    // the same way back; UniStream passes kQuic for the same reason.
    if (p) co_await self->HandlePacket(std::move(*p), RelayMode::kNative);
  }

  static Task<void> Streams(std::shared_ptr<ConnHandler> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptStream();
      if (!s) co_return;
      const bool uni = IsUniStream(**s);
      common::runtime::Spawn(self->conn_->GetExecutor(), uni ? UniStream(self, *s) : BidiStream(self, *s),
                             "tuic server stream");
    }
  }

  static Task<void> UniStream(std::shared_ptr<ConnHandler> self, ConnPtr s) {
    auto bytes = co_await ReadWhole(*s, kMaxUniCommand);
    // The bytes are already copied out, so the stream can be closed before they are parsed.
    s->Close();
    if (!bytes) co_return;
    SpanReader r(*bytes);
    auto h = ReadHead(r);
    if (!h || !self->Enabled(h->version)) co_return;
    switch (h->type) {
      case kAuthenticate: {
        auto secret = ReadAuthenticateWithHead(*h, r);
        if (secret) self->Authenticate(h->version, *secret);
        break;
      }
      case kPacket: {
        auto p = ReadPacketWithHead(*h, r);
        if (p) co_await self->HandlePacket(std::move(*p), RelayMode::kQuic);
        break;
      }
      case kDissociate: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) break;
        // The record is marked closed before it leaves the map, because packets handed out earlier
        // still point to it. A later packet with the same id gets a fresh record with an empty
        // defragmenter.
        std::lock_guard lock(self->mu_);
        auto& m = self->assocs_[h->version == kVersion4 ? 0 : 1];
        if (auto it = m.find(*id); it != m.end()) {
          it->second->write_closed.store(true, std::memory_order_release);
          m.erase(it);
        }
        break;
      }
      default: break;  // Heartbeat and unknown commands
    }
  }

  // Needs a secret of at least 32 bytes for version 4, and 48 for version 5: a 16-byte UUID
  // followed by a 32-byte token.
  void Authenticate(uint8_t version, std::span<const std::byte> secret) {
    bool ok = false;
    std::string user;
    if (version == kVersion4) {
      // Every token is compared even after a match, and CRYPTO_memcmp does not stop at the first
      // difference, so the time taken does not show which token matched.
      for (const auto& t : o_->tokens) {
        if (CRYPTO_memcmp(t.data(), secret.data(), t.size()) == 0) ok = true;
      }
    } else {
      common::utils::UUID uuid;
      std::memcpy(uuid.bytes.data(), secret.data(), 16);
      auto it = o_->users.find(uuid);
      if (it != o_->users.end()) {
        // The expected token is exported from this connection's TLS session, with the raw UUID as
        // label and the user's configured string as context. It is therefore different on another
        // connection, and the password itself is never sent.
        auto want = conn_->ExportKeyingMaterial(
            std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), 16),
            std::as_bytes(std::span(it->second)), 32);
        if (!want) return;  // undecided: the timer decides
        ok = CRYPTO_memcmp(want->data(), secret.data() + 16, 32) == 0;
      }
      user = ok ? uuid.String() : common::utils::UUID{}.String();
    }
    // Closes only when this very call made the refusal. A bad Authenticate that follows an
    // accepted one changes nothing.
    if (AuthOf(version).Decide(ok, user) && !ok) conn_->Close(kCodeAuthFailed, "AuthenticationFailed");
  }

  Task<void> HandlePacket(Packet p, RelayMode mode) {
    // Copied out first because `p` is moved into the defragmenter below.
    const uint8_t version = p.version;
    auto user = co_await AuthOf(version).Wait();
    if (!user) co_return;
    std::shared_ptr<AssocRecord> rec;
    {
      // The lock covers only the lookup or creation of the record; defragmenting and the engine
      // callback run without it.
      std::lock_guard lock(mu_);
      auto& slot = assocs_[version == kVersion4 ? 0 : 1][p.assoc_id];
      if (!slot) slot = std::make_shared<AssocRecord>();
      rec = slot;
    }
    if (rec->write_closed.load(std::memory_order_acquire)) co_return;
    // Version 5 yields nothing until the last missing fragment has arrived, and that call returns
    // the whole packet. Version 4 packets pass straight through.
    std::optional<Packet> whole = version == kVersion5 ? rec->defrag.Feed(std::move(p)) : std::move(p);
    if (!whole) co_return;
    AssocWriter w{conn_, version, whole->assoc_id, mode, o_->max_udp_relay_packet_size};
    // The per-connection id keeps equal association ids of two clients apart: association 7
    // becomes "tuic-<id>-7" with port 0.
    const net::Addr r_addr("tuic", fmt::format("tuic-{}-{}", id_, whole->assoc_id), 0);
    auto target = whole->addr.ToSocks();
    auto packet = std::make_shared<UdpPacket>(std::move(w), std::move(rec), std::move(whole->data), r_addr);
    o_->handle_udp(std::move(target), std::move(packet), *user, conn_->RemoteAddr());
  }

  static Task<void> BidiStream(std::shared_ptr<ConnHandler> self, ConnPtr s) {
    auto c = co_await ReadConnect(*s);
    if (!c || !self->Enabled(c->first.version)) {
      // A stream naming no version served here is reset, not held.
      s->Close();
      co_return;
    }
    const uint8_t version = c->first.version;
    auto user = co_await self->AuthOf(version).Wait();
    if (!user) {
      s->Close();
      co_return;
    }
    // Version 5 sends no Response, so the raw stream goes to the handler and a refusal shows as a
    // closed stream.
    if (version == kVersion5) {
      if (Error e = self->o_->handle_tcp(s, c->second.ToSocks(), *user)) s->Close();
      co_return;
    }
    // The handler may start relaying before it returns, yet the Response depends on its result.
    // The gate keeps the target's first bytes from overtaking the Response, which is written to
    // `s` directly.
    auto gated = std::make_shared<GatedConn>(s);
    Error handed = self->o_->handle_tcp(gated, c->second.ToSocks(), "");
    std::vector<std::byte> resp;
    AppendResponse(resp, !handed);
    IoResult w = co_await s->Write(resp);
    // Opened on failure too, otherwise a relay already waiting in Write would stay parked.
    gated->Open();
    if (w.err || handed) s->Close();
  }

  const std::shared_ptr<const ServerOptions> o_;
  const quic::ConnectionPtr conn_;
  const std::string id_;  // names the connection in UDP source addresses
  Auth auth_[2];          // version 4, version 5
  // Guards assocs_ only; write_closed is atomic because it is read without this lock.
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<AssocRecord>> assocs_[2];
};

}  // namespace server_detail

Server::Server(Private, ServerOptions options, quic::ServerPtr quic)
    : options_(std::make_shared<const ServerOptions>(std::move(options))), quic_(std::move(quic)) {}

Server::~Server() { quic_->Close(); }

Result<std::shared_ptr<Server>> Server::New(ServerOptions options, net::PacketConnPtr pc) {
  quic::ServerOptions qo = options.quic;
  qo.early_data = true;  // clients with `reduce-rtt` send their first commands as 0-RTT data
  if (!options.congestion_controller.empty()) {
    // The callback captures copies of the name and window, as `options` is moved away below. With
    // an empty controller name, qo.sender stays as the caller set it.
    qo.sender = [name = options.congestion_controller, cwnd = options.cwnd](uint16_t size) {
      return quic::congestion::NewSender(name, cwnd, size);
    };
  }
  auto q = TRY(quic::Server::Listen(std::move(pc), std::move(qo)));
  return std::make_shared<Server>(Private{}, std::move(options), std::move(q));
}

Task<Error> Server::Serve() {
  for (;;) {
    auto c = co_await quic_->Accept();
    if (!c) co_return c.error();
    // The handler is not stored here; the coroutines started by Run are what keep it alive.
    std::make_shared<server_detail::ConnHandler>(options_, std::move(*c))->Run();
  }
}

void Server::Close() { quic_->Close(); }

}  // namespace ferrox::transport::tuic
