/*
 * Carries TCP and UDP traffic over streams that a pooled client opens to an AnyTLS server.
 * NewAnyTLS prepares the TLS and ECH settings and the dialer, then hands the pool a function that
 * dials and completes the handshake. DialContext and ListenPacketContext ask the pool for a stream
 * to an encoded destination; for UDP that is a marker name, and the datagrams travel inside the
 * stream. The pool is created last in NewAnyTLS, so the other methods rely on an adapter that it
 * returned.
 */
#include "adapter/outbound/anytls.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::adapter::outbound {

namespace anytls = transport::anytls;

namespace {

// One TCP connection to the server with the TLS handshake done on it.
Task<Result<common::net::ConnPtr>> DialTLS(constant::DialerPtr dialer, std::string addr,
                                           component::tls::ConfigPtr tls, component::ech::ConfigPtr ech,
                                           ContextPtr ctx) {
  CO_TRY(auto c, co_await dialer->DialContext(ctx, "tcp", addr));
  auto s = co_await ClientTLS(ctx, c, tls, ech);
  // After a failed handshake nobody receives the TCP connection, so it is closed here.
  if (!s) c->Close();
  co_return s;
}

}  // namespace

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {}

// The pool is still null when NewAnyTLS gives up because MakeDialer failed, hence the test.
AnyTLS::~AnyTLS() {
  if (client_) client_->Close();
}

Error AnyTLS::Close() { return client_->Close(); }

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto dest, serializesSocksAddr(*metadata));
  CO_TRY(auto stream, co_await client_->CreateProxy(ctx, std::as_bytes(std::span(dest))));
  co_return NewConn(std::move(stream), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Resolved before a stream is opened, since UotConn needs an IP destination, not a name.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  std::vector<std::byte> magic;
  // The stream is addressed to the marker name with port 0; the real target goes into the UotConn
  // options below.
  if (Error e = transport::uot::AppendRequestAddr(common::net::Addr("tcp", std::string(transport::uot::kMagicV2), 0), magic)) {
    co_return e;
  }
  CO_TRY(auto stream, co_await client_->CreateProxy(ctx, magic));
  auto to = metadata->UDPAddr();
  if (!to) {
    // The stream is already open at this point and would otherwise be dropped without a close.
    stream->Close();
    co_return Error::New("anytls: no UDP destination");
  }
  // Version 2 has to agree with the kMagicV2 name the stream was opened with.
  auto pc = std::make_shared<transport::uot::UotConn>(
      std::move(stream), transport::uot::Options{.version = 2, .connect = false, .destination = *to});
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  AnyTLSOption copy = option;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  // An empty SNI falls back to the server's host, without the port.
  const std::string sni = copy.SNI.empty() ? copy.Server : copy.SNI;
  auto tls = TRY(NewClientTLSConfig(sni, copy.Cert));
  tls->next_protos = copy.ALPN;
  tls->client_fingerprint = copy.ClientFingerprint;
  auto ech = TRY(copy.ECHOpts.Parse());

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kAnyTLS,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto a = std::make_shared<AnyTLS>(base, copy);
  auto d = a->MakeDialer();
  if (!d) return d.error();

  // The pool outlives no adapter: it dials through the adapter's dialer, held here by value.
  auto dial = [dialer = *d, addr, tls, ech](ContextPtr ctx) {
    return DialTLS(dialer, addr, tls, ech, std::move(ctx));
  };
  anytls::PoolOptions pool{
      .idle_check_interval = std::chrono::seconds(copy.IdleSessionCheckInterval),
      .idle_timeout = std::chrono::seconds(copy.IdleSessionTimeout),
      .min_idle_sessions = copy.MinIdleSession,
  };
  a->client_ = std::make_unique<anytls::Client>(common::runtime::IoExecutor(), copy.Password, std::move(dial), pool);
  return a;
}

}  // namespace ferrox::adapter::outbound
