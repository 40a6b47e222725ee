// The TUN listener's handler: the shared inbound handler plus the DNS hijack (DNS to a hijack
// address is answered by the engine's DNS service over TCP and UDP, so hosts, fake-IP and every
// DNS policy apply) and the decision whether an ICMP echo is answered by the stack itself.
#pragma once

#include <memory>
#include <vector>

#include "common/net/netip.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::tun {

using common::net::AddrPort;
using common::net::Prefix;

class TunHandler {
 public:
  TunHandler(handler::ListenerHandlerPtr shared, std::vector<AddrPort> dns, std::vector<Prefix> inet4,
             std::vector<Prefix> inet6, bool disable_icmp_forwarding)
      : shared_(std::move(shared)),
        dns_(std::move(dns)),
        inet4_(std::move(inet4)),
        inet6_(std::move(inet6)),
        disableICMPForwarding_(disable_icmp_forwarding) {}

  // An entry matches its own address and port; an unspecified address (0.0.0.0 or ::) matches
  // port 53 of every destination of both families.
  bool ShouldHijackDns(const AddrPort& destination) const;

  // A TCP connection the stack accepted: hijacked DNS is answered here until the client is idle
  // for 10 s; anything else goes to the shared handler. Returns the session's error.
  Task<Error> NewConnection(context::ContextPtr ctx, common::net::ConnPtr conn, handler::SessionMetadata metadata);
  // One UDP datagram; replies go through `writer` (WriteTo with the reply's source address). `key`
  // chooses the tunnel's mapping for it.
  void NewPacket(const context::ContextPtr& ctx, common::buf::PooledBuffer buf, std::span<const std::byte> data,
                 const handler::SessionMetadata& metadata, common::net::PacketConnPtr writer,
                 handler::ListenerHandler::MappingKey key);
  void NewError(const context::ContextPtr& ctx, const Error& err) const { shared_->NewError(ctx, err); }

  // The ICMP route of an echo request: true when the stack answers it itself (forwarding disabled,
  // a destination on the device, or a fake IP); false when it is to be sent out directly. Logs the
  // decision.
  bool AnswerEchoLocally(const AddrPort& source, const AddrPort& destination) const;

 private:
  handler::ListenerHandlerPtr shared_;
  std::vector<AddrPort> dns_;
  std::vector<Prefix> inet4_;
  std::vector<Prefix> inet6_;
  bool disableICMPForwarding_;
};
using TunHandlerPtr = std::shared_ptr<TunHandler>;

// Parses one `dns-hijack` entry: a scheme and "://" in front are dropped, the first "any" reads as
// 0.0.0.0, the rest is an address with a port ("parse dns-hijack url error: %w").
Result<AddrPort> ParseHijackEntry(std::string_view entry);

}  // namespace ferrox::listener::tun
