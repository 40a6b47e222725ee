/*
 * Carries connections as streams of a multiplexing client whose own connections are dialed through
 * the wrapped proxy. NewMultiplexAdapter builds the adapter first and then sets client_, which the
 * dial methods need. UDP takes the same path unless only_tcp_ is set, in which case it goes
 * straight to the wrapped proxy.
 */
#include "adapter/outbound/multiplex.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "context/context.hpp"
#include "tunnel/proxydialer.hpp"

namespace ferrox::adapter::outbound {

namespace net = common::net;
namespace mux = transport::mux;

MultiplexAdapter::~MultiplexAdapter() {
  if (client_) client_->Reset();
}

Error MultiplexAdapter::Close() {
  // The sessions run over connections of the wrapped proxy, so they are ended before it is closed.
  if (client_) client_->Reset();
  return adapter_->Close();
}

Task<Result<constant::ConnPtr>> MultiplexAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto destination = transport::socks5::FromDestination(metadata->Destination());
  if (destination.empty()) co_return Error::New("invalid destination address");
  CO_TRY(auto stream, co_await client_->DialStream(destination));
  co_return NewConn(std::move(stream), *this);
}

Task<Result<constant::PacketConnPtr>> MultiplexAdapter::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (only_tcp_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  // The wrapped proxy does the resolving, so its own rules for UDP names apply. The stream's
  // destination is built from an IP, which must be known by the next step.
  if (Error e = co_await adapter_->ResolveUDP(ctx, metadata)) co_return e;
  auto udp = metadata->UDPAddr();
  if (!udp) co_return Error::New("invalid destination address");
  const auto destination = transport::socks5::AddrFromStdAddrPort(*udp->IP());
  CO_TRY(auto pc, co_await client_->ListenPacket(destination));
  // The call can succeed and still hand back an empty pointer, so success alone is not enough.
  if (!pc) co_return Error::New("packetConn is nil");
  // The packet connection is tied to this wrapper and not to the proxy inside it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<MultiplexAdapter>> NewMultiplexAdapter(const MultiplexOption& option, ProxyAdapterPtr adapter) {
  // An unknown protocol name fails here, before anything is built.
  auto protocol = mux::ProtocolFromName(option.Protocol);
  if (!protocol) return protocol.error();
  auto a = std::make_shared<MultiplexAdapter>(adapter, option.OnlyTcp);
  // Each carrier is an engine-internal connection of the wrapped proxy to the session destination,
  // listed among the connections when `statistic` asks for it.
  std::weak_ptr<ProxyAdapter> wrapped = adapter;
  const std::string session = net::JoinHostPort(mux::kSessionDestination, std::to_string(mux::kSessionDestinationPort));
  // Each call locks the weak reference and moves the result into the dialer, so the proxy stays
  // alive while it dials; once the proxy is gone, the call fails with an error.
  mux::Client::Dial dial = [wrapped, session, statistic = option.Statistic]() -> Task<Result<net::ConnPtr>> {
    auto inner = wrapped.lock();
    if (!inner) co_return Error::New("multiplex: the proxy is gone");
    auto dialer = tunnel::proxydialer::New(std::move(inner), statistic);
    // A session is shared by many streams, so it is dialed under the background context:
    // cancelling the dial that happened to need it does not cancel the session for the others.
    co_return co_await dialer->DialContext(context::Context::Background(), "tcp", session);
  };
  // Up limits what is sent and Down what is received, both converted from text to bits per second.
  a->client_ = std::make_unique<mux::Client>(
      std::move(dial), mux::ClientOptions{.protocol = *protocol,
                                          .padding = option.Padding,
                                          .max_connections = option.MaxConnections,
                                          .min_streams = option.MinStreams,
                                          .max_streams = option.MaxStreams,
                                          .brutal = {.enabled = option.BrutalOpts.Enabled,
                                                     .send_bps = StringToBps(option.BrutalOpts.Up),
                                                     .receive_bps = StringToBps(option.BrutalOpts.Down)}});
  return a;
}

}  // namespace ferrox::adapter::outbound
