/*
 * Turns a Snell entry into stream and datagram connections, both over TCP. Each path has its
 * carrier wrapped by snellStreamConn and then sends a request header through writeHeaderContext
 * under the caller's context. Version 2 streams come from a pool of wrapped connections, so a
 * request there adds only its header; the other versions dial through Base.
 */
#include "adapter/outbound/snell.hpp"

#include "adapter/outbound/conn.hpp"
#include "common/net/handshake.hpp"
#include "transport/simple_obfs/http_obfs.hpp"
#include "transport/simple_obfs/tls_obfs.hpp"

namespace ferrox::adapter::outbound {

namespace snell = transport::snell;

Snell::Snell(BaseOption base, SnellOption option, simpleObfsOption obfs)
    : Base(std::move(base)), option_(std::move(option)), obfsOption_(std::move(obfs)) {}

// An empty Mode adds no disguise, so the Snell layer then sits directly on the carrier.
snell::SnellPtr Snell::snellStreamConn(common::net::ConnPtr c) {
  if (obfsOption_.Mode == "tls") {
    c = std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), obfsOption_.Host);
  } else if (obfsOption_.Mode == "http") {
    auto hp = common::net::SplitHostPort(addr_);
    c = std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), obfsOption_.Host, hp ? hp->port : "");
  }
  return snell::NewSnell(std::move(c), option_.Psk, option_.Version);
}

// A UDP header names no destination. For other requests Host wins over DstIP, so a request with
// both set sends the name. Finish gets a pointer to err and must run before err is returned, as it
// may change it.
Task<Error> Snell::writeHeaderContext(ContextPtr ctx, common::net::ConnPtr c, const constant::Metadata& metadata) {
  auto guard = common::net::SetupContextForConn(ctx, c);
  Error err;
  if (metadata.NetWork == constant::NetWork::kUDP) {
    err = co_await snell::WriteUDPHeader(*c, option_.Version);
  } else {
    std::string host = metadata.Host;
    if (host.empty()) host = metadata.DstIP.IsValid() ? metadata.DstIP.String() : "<nil>";
    err = co_await snell::WriteHeader(*c, host, metadata.DstPort, option_.Version);
  }
  co_await guard->Finish(&err);
  co_return err;
}

Task<Result<common::net::ConnPtr>> Snell::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                            const constant::Metadata& metadata) {
  auto s = snellStreamConn(std::move(c));
  if (Error e = co_await writeHeaderContext(ctx, s, metadata)) co_return e;
  co_return common::net::ConnPtr(s);
}

// pool_ is set for version 2 only. Its connections are already wrapped, so going through
// StreamConnContext would add a second Snell layer.
Task<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (pool_) {
    CO_TRY(common::net::ConnPtr c, co_await pool_->Get());
    if (Error e = co_await writeHeaderContext(ctx, c, *metadata)) {
      c->Close();
      co_return e;
    }
    co_return NewConn(std::move(c), *this);
  }
  co_return co_await Base::DialContext(std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  CO_TRY(common::net::ConnPtr c, co_await dialer_->DialContext(ctx, "tcp", addr_));
  // c is passed as a copy, not moved, so the carrier can still be closed if the header fails.
  auto s = snellStreamConn(c);
  if (Error e = co_await writeHeaderContext(ctx, s, *metadata)) {
    c->Close();
    co_return e;
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::make_shared<snell::PacketConn>(std::move(s)), self);
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  simpleObfsOption obfs;
  obfs.Host = std::string(kDefaultObfsHost);
  if (option.ObfsOpts) {
    auto decoder = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Status st = decoder.Decode(*option.ObfsOpts, &obfs); !st) {
      return Error::WrapText(fmt::format("snell {} initialize obfs error: {}", addr, st.error()), st.error());
    }
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Error::Format("snell {} obfs mode error: {}", addr, obfs.Mode);
  }
  SnellOption copy = option;
  // The default comes before the checks: version 0 with UDP becomes 1 and is refused for UDP,
  // while version 4 passes that test and fails the range check.
  if (copy.Version == 0) copy.Version = 1;
  if ((copy.Version == 1 || copy.Version == 2) && copy.UDP) {
    return Error::Format("snell version {} not support UDP", copy.Version);
  }
  if (copy.Version < 1 || copy.Version > 3) return Error::Format("snell version error: {}", copy.Version);

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kSnell,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto s = std::make_shared<Snell>(base, std::move(copy), std::move(obfs));
  auto d = s->MakeDialer();
  if (!d) return d.error();
  if (s->Version() == 2) {
    // The pool dials under a context of its own: a caller's ending context must not end a
    // connection that later requests reuse.
    std::weak_ptr<Snell> weak = s;
    // The adapter owns the pool, so capturing a shared_ptr here would form a cycle and neither
    // would be freed. Once locked, self keeps the adapter alive while the dial is suspended.
    s->pool_ = std::make_shared<snell::Pool>([weak](ContextPtr ctx) -> Task<Result<snell::SnellPtr>> {
      auto self = weak.lock();
      if (!self) co_return Error::New("snell: adapter closed");
      CO_TRY(common::net::ConnPtr c, co_await self->dialer_->DialContext(ctx, "tcp", self->addr_));
      co_return self->snellStreamConn(std::move(c));
    });
  }
  return s;
}

}  // namespace ferrox::adapter::outbound
