#include "listener/shadowsocks/shadowsocks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "base/text.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "context/context.hpp"
#include "listener/backoff.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/packet_server.hpp"
#include "listener/stream_server.hpp"
#include "log/log.hpp"
#include "transport/shadowsocks/shadowaead2022/packet.hpp"
#include "transport/shadowtls/server.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::shadowsocks {

namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;
namespace ss2022 = transport::shadowsocks::shadowaead2022;
using common::net::Addr;
using common::net::packet::EnhancePacketConnPtr;

// What every task of one server shares; immutable.
struct Service {
  constant::TunnelPtr tunnel;
  ss::core::CipherPtr cipher;
  Additions additions;
  handler::ListenerHandlerPtr handler;
  std::shared_ptr<ss2022::ServerState> ss2022;  // set for the 2022 methods, which have a server side of their own
  // Set when the TCP side stands behind a borrowed TLS handshake.
  std::shared_ptr<const transport::shadowtls::ServerOption> shadowtls;
};

namespace {

// Method names served by New itself, exactly as written.
constexpr std::array<std::string_view, 22> kAeadMethods{
    "aes-128-gcm",     "aes-192-gcm",        "aes-256-gcm",     "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm",     "aes-128-gcm-siv",    "aes-256-gcm-siv", "aegis-128l",  "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm",      "lea-192-gcm",     "lea-256-gcm", "ascon128",  "ascon128a"};
constexpr std::array<std::string_view, 6> k2022Methods{
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The raw UDP socket under the cipher's packet form. Replies are sent straight to the descriptor
// (several tunnel tasks write back at once, and a datagram send never waits); a failed receive is
// remembered so the read task can tell a socket error, which backs off, from a datagram that
// did not decrypt, which does not.
class ServerSocket final : public common::net::packet::PacketWrapper {
 public:
  using PacketWrapper::PacketWrapper;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    return Ready(SendDatagram(*inner_, data, to));
  }
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override {
    auto r = co_await common::net::packet::ReadIntoPooled(*inner_);
    socket_failed_ = static_cast<bool>(r.err);
    co_return r;
  }
  // Read by the one read task only.
  bool SocketFailed() const { return socket_failed_; }

 private:
  bool socket_failed_ = false;
};

// One decrypted datagram handed to the tunnel.
class packet final : public constant::UDPPacket {
 public:
  packet(EnhancePacketConnPtr pc, Addr r_addr, common::buf::PooledBuffer put, std::span<const std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(r_addr)), put_(std::move(put)), payload_(payload) {}
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    put_.reset();
    payload_ = {};
  }
  Addr LocalAddr() const override { return rAddr_; }
  std::optional<Addr> InAddr() const override { return pc_->LocalAddr(); }
  // The source address in SOCKS form, then the bytes, sealed as one datagram to the client.
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    const socks5::Addr src = socks5::ParseAddrToSocksAddr(from);
    if (src.empty()) co_return IoResult{0, Error::New("address is invalid")};
    auto buf = common::buf::PooledBuffer::Get(src.size() + data.size());
    std::memcpy(buf.data(), src.data(), src.size());
    if (!data.empty()) std::memcpy(buf.data() + src.size(), data.data(), data.size());
    co_return co_await pc_->WriteTo(buf.span().first(src.size() + data.size()), rAddr_);
  }

 private:
  EnhancePacketConnPtr pc_;
  Addr rAddr_;
  common::buf::PooledBuffer put_;
  std::span<const std::byte> payload_;
};

Task<void> handleConn(std::shared_ptr<const Service> service, common::net::ConnPtr conn, Additions extra) {
  if (service->shadowtls) {
    auto inner = co_await transport::shadowtls::Serve(conn, *service->shadowtls);
    if (!inner || !*inner) {
      if (!inner) log::Debugln("[Shadowsocks] shadow-tls handshake from {} ended: {}", conn->RemoteAddr(), inner.error());
      conn->Close();
      co_return;
    }
    conn = std::move(*inner);
  }
  auto wrapped = service->ss2022 ? ss2022::Conn::Server(std::move(conn), service->ss2022)
                                 : service->cipher->StreamConn(std::move(conn));
  auto target = co_await socks5::ReadAddr(*wrapped);
  if (!target) {
    wrapped->Close();
    co_return;
  }
  HandshakeDone(*wrapped);
  co_await service->handler->HandleSocket(std::move(*target), std::move(wrapped), std::move(extra));
}

// A handshake server of the shadow-tls settings, reached through the tunnel as the engine's own
// connection: through its proxy when one is named, else by the rules.
transport::shadowtls::HandshakeServer HandshakeServerOf(const constant::TunnelPtr& tunnel,
                                                        const config::ShadowTLSHandshakeOptions& h) {
  handler::Dialer dialer(tunnel, h.Proxy);
  return {h.Dest, [dialer](std::string address) -> Task<Result<common::net::ConnPtr>> {
            co_return dialer.DialContext(context::Context::Background(), "tcp", address);
          }};
}

// The shadow-tls settings of a server: version 0 is 1; version 3 takes its users' passwords (or the
// one password when no user is listed).
Result<std::shared_ptr<const transport::shadowtls::ServerOption>> ShadowTLSServerOption(
    const constant::TunnelPtr& tunnel, const config::ShadowTLS& c) {
  namespace stls = transport::shadowtls;
  const int version = c.Version == 0 ? 1 : c.Version;
  if (version < 1 || version > 3) return Error::Format("shadowsocks: shadow-tls version {} is not supported", c.Version);
  auto o = std::make_shared<stls::ServerOption>();
  o->Version = version;
  if (version == 3 && c.Users && !c.Users->empty()) {
    for (const auto& u : *c.Users) o->Passwords.push_back(u.Password);
  } else {
    o->Passwords.push_back(c.Password);
  }
  o->Handshake = HandshakeServerOf(tunnel, c.Handshake);
  if (version >= 2 && c.HandshakeForServerName) {
    for (const auto& [name, h] : *c.HandshakeForServerName) o->HandshakeForServerName[name] = HandshakeServerOf(tunnel, h);
  }
  o->StrictMode = version == 3 && c.StrictMode;
  o->Wildcard = stls::ParseWildcardSni(c.WildcardSNI);
  if (o->Handshake.Address.empty() && o->Wildcard != stls::WildcardSni::kAll) {
    return Error::New("shadowsocks: shadow-tls needs a handshake server");
  }
  return std::shared_ptr<const stls::ServerOption>(std::move(o));
}

void SpawnConn(const std::shared_ptr<const Service>& service, common::net::ConnPtr conn, Additions extra) {
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  common::runtime::Spawn(session_ex, handleConn(service, std::move(conn), std::move(extra)), "shadowsocks connection");
}

}  // namespace

// One UDP socket of a server and its read task.
class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  UDPListener(common::net::PacketConnPtr raw, std::shared_ptr<ServerSocket> socket, EnhancePacketConnPtr sealed)
      : raw_(std::move(raw)), socket_(std::move(socket)), sealed_(std::move(sealed)) {}

  static Result<std::shared_ptr<UDPListener>> New(std::string_view address, std::shared_ptr<const Service> service) {
    auto pc = TRY(adapter::inbound::ListenPacketContext(common::runtime::IoExecutor(), context::Context::Background(),
                                                        "udp", address));
    int one = 1;
    if (common::net::sys::SetOption(pc->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno).Message());
    }
    auto socket = std::make_shared<ServerSocket>(pc);
    EnhancePacketConnPtr sealed =
        service->ss2022 ? std::make_shared<ss2022::ServerPacketConn>(socket, service->ss2022->keys,
                                                                      std::chrono::seconds(kUDPTimeoutSeconds))
                        : service->cipher->PacketConn(socket);
    auto self = std::make_shared<UDPListener>(pc, std::move(socket), std::move(sealed));
    common::runtime::Spawn(pc->GetExecutor(), ReadLoop(self, std::move(service)), "shadowsocks datagrams");
    return self;
  }

  Addr LocalAddr() const { return raw_->LocalAddr(); }
  Error Close() {
    closed_.store(true, std::memory_order_release);
    return raw_->Close();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self, std::shared_ptr<const Service> service) {
    Backoff backoff;
    for (;;) {
      auto r = co_await self->sealed_->WaitReadFrom();
      if (r.err) {
        r.put.reset();
        if (self->closed_.load(std::memory_order_acquire)) break;
        if (self->socket_->SocketFailed()) co_await backoff.Wait();
        continue;
      }
      backoff.Reset();
      const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
      socks5::Addr target = socks5::SplitAddr(data);
      if (target.empty()) continue;  // `put` returns the buffer
      auto p = std::make_shared<packet>(self->sealed_, r.addr, std::move(r.put), r.data.subspan(target.size()));
      auto [up, md] = adapter::inbound::NewPacket(target, std::move(p), constant::Type::kShadowSocks,
                                                  service->additions);
      service->tunnel->HandleUDPPacket(std::move(up), std::move(md));
    }
    self->done_.store(true, std::memory_order_release);
  }

  common::net::PacketConnPtr raw_;
  std::shared_ptr<ServerSocket> socket_;
  EnhancePacketConnPtr sealed_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
};

Listener::Listener(config::ShadowsocksServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

std::vector<Addr> Listener::AddrList() const {
  std::vector<Addr> out;
  for (const auto& l : listeners_) {
    if (auto a = common::net::AddrPort::Parse(l->Address())) out.push_back(Addr::Tcp(*a));
  }
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  for (const auto& k : kcpSockets_) out.push_back(k->pc->LocalAddr());
  return out;
}

Error Listener::Close() {
  closed_.store(true, std::memory_order_release);
  Error last;
  for (const auto& l : listeners_) {
    if (Error e = l->Close()) last = e;
  }
  for (const auto& u : udpListeners_) {
    if (Error e = u->Close()) last = e;
  }
  for (const auto& k : kcpSockets_) {
    if (Error e = k->pc->Close()) last = e;
  }
  return last;
}

bool Listener::Done() const {
  return std::all_of(listeners_.begin(), listeners_.end(), [](const auto& l) { return l->Done(); }) &&
         std::all_of(udpListeners_.begin(), udpListeners_.end(), [](const auto& u) { return u->Done(); }) &&
         std::all_of(kcpSockets_.begin(), kcpSockets_.end(), [](const auto& k) { return k->done.load(); });
}

void Listener::HandleConn(common::net::ConnPtr conn, Additions extra) const {
  SpawnConn(service_, std::move(conn), std::move(extra));
}

Result<ListenerPtr> Listener::Start(constant::TunnelPtr tunnel, Additions additions,
                                    const config::ShadowsocksServer& config, ss::core::CipherPtr cipher,
                                    std::shared_ptr<ss2022::ServerState> server2022,
                                    std::shared_ptr<const transport::shadowtls::ServerOption> shadowtls) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(std::string(kDefaultInName)), adapter::inbound::WithSpecialRules("")};
  }
  auto h = TRY(handler::NewListenerHandler(handler::ListenerConfig{
      tunnel, constant::Type::kShadowSocks, additions, std::chrono::seconds(kUDPTimeoutSeconds), config.MuxOption}));
  auto service = std::make_shared<const Service>(Service{std::move(tunnel), std::move(cipher), std::move(additions),
                                                         std::move(h), std::move(server2022), std::move(shadowtls)});
  auto l = std::make_shared<Listener>(config, service);
  for (std::string_view addr : Split(config.Listen, ',')) {
    Error err;
    if (config.KcpTun.Enable) {
      // The KCP tunnel takes the UDP socket, and no TCP listener is opened for this address.
      err = ServeKcp(l, addr);
      if (!err) continue;
    } else if (config.Udp) {
      auto u = UDPListener::New(addr, service);
      if (u) l->udpListeners_.push_back(std::move(*u));
      else err = u.error();
    }
    if (!err) {
      auto tcp = adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", addr);
      if (tcp) {
        l->listeners_.push_back(StreamServer::Start(std::move(*tcp), std::string(addr),
                                                    [service](common::net::ConnPtr c) { SpawnConn(service, std::move(c), {}); }));
      } else {
        err = tcp.error();
      }
    }
    if (err) {
      // Nobody could close the sockets of the earlier addresses later: the caller gets no listener.
      l->Close();
      return err;
    }
  }
  return l;
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, Additions additions, const config::ShadowsocksServer& config) {
  const std::string& method = config.Cipher;
  ss::core::CipherPtr cipher;
  std::shared_ptr<ss2022::ServerState> server2022;
  if (method == "none") {
    cipher = TRY(ss::core::PickCipher("dummy", {}, ""));
  } else if (Listed(kAeadMethods, method)) {
    cipher = TRY(ss::core::PickCipher(method, {}, config.Password));
  } else if (Listed(k2022Methods, method)) {
    auto keys = TRY(ss2022::ServerKeys::Single(*ss2022::FindMethod(method), config.Password));
    server2022 = std::make_shared<ss2022::ServerState>();
    server2022->keys = std::move(keys);
    cipher = TRY(ss::core::PickCipher("dummy", {}, ""));
  } else {
    return NewLegacy(std::move(tunnel), std::move(additions), config);
  }
  std::shared_ptr<const transport::shadowtls::ServerOption> shadowtls;
  if (config.ShadowTLS.Enable) shadowtls = TRY(ShadowTLSServerOption(tunnel, config.ShadowTLS));
  if (!config.KcpTun.Enable) {
    return Listener::Start(std::move(tunnel), std::move(additions), config, std::move(cipher), std::move(server2022),
                           std::move(shadowtls));
  }
  config::ShadowsocksServer with_udp = config;
  with_udp.Udp = true;  // the tunnel runs on the UDP sockets
  return Listener::Start(std::move(tunnel), std::move(additions), with_udp, std::move(cipher), std::move(server2022),
                         std::move(shadowtls));
}

Result<ListenerPtr> NewLegacy(constant::TunnelPtr tunnel, Additions additions,
                              const config::ShadowsocksServer& config) {
  auto cipher = TRY(ss::core::PickCipher(config.Cipher, {}, config.Password));
  return Listener::Start(std::move(tunnel), std::move(additions), config, std::move(cipher));
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = TRY(common::url::Parse(text));
  SSURL out;
  out.addr = u.host;
  if (u.username) out.cipher = *u.username;
  if (u.password) out.password = *u.password;
  return out;
}

}  // namespace ferrox::listener::shadowsocks
