// The shared inbound handler: every protocol server hands its decoded streams and datagram flows to
// one ListenerHandler, which builds the connection record with the server's inbound type and
// additions and calls the tunnel. Per-session data travels in the request context (the session's
// additions, the inbound address of datagrams, the user a service authenticated).
//
// Special destinations, by which a client asks for a service instead of a connection: the stream
// multiplexer, the VMess multiplexer (Mux.Cool) and UDP over a stream (versions 1 and 2), and in
// datagram flows the packet-address framing. Each is served here; the streams and flows inside
// come back to this handler as ordinary ones of the same session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/conn.hpp"
#include "common/structure/fields.hpp"
#include "constant/tunnel.hpp"
#include "context/context.hpp"
#include "transport/mux/muxcool.hpp"
#include "transport/mux/packet_addr.hpp"
#include "transport/mux/stream_request.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::listener::handler {

using adapter::inbound::Addition;

// The destination names of the special services, as every client of their protocols sends them.
inline constexpr std::string_view kMuxDestination = transport::mux::kSessionDestination;
inline constexpr std::string_view kVmessMuxDestination = transport::mux::kMuxCoolDestination;
inline constexpr std::string_view kUoTV1Destination = transport::uot::kMagicV1;
inline constexpr std::string_view kUoTV2Destination = transport::uot::kMagicV2;
inline constexpr std::string_view kPacketAddrDestination = transport::mux::kPacketAddrDestination;

// True for the four stream destinations above (not the packet-address one).
bool IsSpecialFqdn(std::string_view host);

// Fixed-rate congestion control of multiplexed streams; Up and Down are bandwidth texts.
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  FERROX_FIELDS(BrutalOptions, FERROX_FIELD(Enabled, R"(inbound:"enabled,omitempty" json:"enabled")"),
                FERROX_FIELD(Up, R"(inbound:"up,omitempty" json:"up,omitempty")"),
                FERROX_FIELD(Down, R"(inbound:"down,omitempty" json:"down,omitempty")"))
};

// The multiplex settings of a protocol server.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  FERROX_FIELDS(MuxOption, FERROX_FIELD(Padding, R"(inbound:"padding,omitempty" json:"padding,omitempty")"),
                FERROX_FIELD(Brutal, R"(inbound:"brutal,omitempty" json:"brutal,omitempty")"))
  bool Empty() const { return !Padding && !Brutal.Enabled && Brutal.Up.empty() && Brutal.Down.empty(); }
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::kInner;
  std::vector<Addition> Additions;
  Duration UDPTimeout{};  // carried for the servers; the handler does not read it
  handler::MuxOption MuxOption;
};

// Context values a server or service sets for one session.
struct SessionAdditions {  // applied after the handler's own additions
  std::vector<Addition> list;
};
struct SessionInAddr {  // the inbound address of the session's datagrams
  common::net::Addr addr;
};
struct SessionUser {  // the user a service authenticated: the record's InUser
  std::string name;
};

// What a server knows of a decoded session.
struct SessionMetadata {
  std::string Protocol;
  common::net::Addr Source;       // the client's IP endpoint
  common::net::Addr Destination;  // an IP or a domain endpoint
};

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  // Never fails today; the result leaves room for settings a service may refuse.
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  const ListenerConfig& Config() const { return config_; }

  // A decoded stream: special destinations go to ParseSpecialFqdn (its error returned); anything
  // else becomes a tunnel request, handled in this task to its end.
  Task<Error> NewConnection(context::ContextPtr ctx, common::net::ConnPtr conn, SessionMetadata metadata);

  // A decoded datagram flow, read until it fails: each datagram becomes a tunnel UDP packet with a
  // mapping of the flow's own (keyed by a random id), replies go back through `flow`. Returns
  // nothing when the flow ended in an ordinary way (ShouldIgnorePacketError), else the read error.
  // `failed`, when given, hears that the tunnel could not dial for the flow.
  Task<Error> NewPacketConnection(context::ContextPtr ctx, common::net::PacketConnPtr flow, SessionMetadata metadata,
                                  std::function<void(const Error&)> failed = nullptr);

  // What a datagram's UDP mapping in the tunnel is keyed by: its source alone (one mapping, one
  // outgoing socket, for everything a client address sends), or its source and destination.
  enum class MappingKey { kSource, kSourceAndDestination };

  // One datagram of a UDP mapping a service keeps itself, with `writer` as its reply path; the
  // mapping key is the source, or the source and destination. `buf` holds `data`.
  void NewPacket(const context::ContextPtr& ctx, common::buf::PooledBuffer buf, std::span<const std::byte> data,
                 const SessionMetadata& metadata, common::net::PacketConnPtr writer,
                 MappingKey key = MappingKey::kSource);

  // A session error a service reports: logged.
  void NewError(const context::ContextPtr& ctx, const Error& err) const;

  // A stream whose protocol the server decoded itself, with the destination it read and the
  // session's own additions. Returns when the tunnel is done with it; a special destination that
  // cannot be served closes the connection.
  Task<void> HandleSocket(transport::socks5::Addr target, common::net::ConnPtr conn,
                          std::vector<Addition> additions);

  // Serves a special destination; "not special fqdn" for any other.
  Task<Error> ParseSpecialFqdn(context::ContextPtr ctx, common::net::ConnPtr conn, SessionMetadata metadata);

  struct Private {};
  ListenerHandler(Private, ListenerConfig config) : config_(std::move(config)) {}

 private:
  constant::MetadataPtr Record(constant::NetWork network, const context::ContextPtr& ctx, const SessionMetadata& md,
                               const common::net::Addr& in_addr) const;

  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

inline Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  return ListenerHandler::New(std::move(config));
}

// The session metadata of a record: protocol = the inbound type's name, source = SrcIP:SrcPort,
// destination = the record's destination text with DstPort (an address or a domain endpoint).
SessionMetadata ConvertMetadata(const constant::Metadata& metadata);

// True when a datagram flow ended in an ordinary way: a timeout, end of stream, a closed or reset
// connection, a cancelled context or an expired deadline.
bool ShouldIgnorePacketError(const Error& err);

// Opens a service's own outgoing connections as internal tunnel requests, through `proxy` (a proxy
// or group name) or by the rules when it is empty.
class Dialer {
 public:
  Dialer(constant::TunnelPtr tunnel, std::string proxy) : t_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only; "unsupported network <network>" otherwise.
  Result<common::net::ConnPtr> DialContext(const context::ContextPtr& ctx, std::string_view network,
                                           std::string_view address) const;
  // Always "unsupported ListenPacket".
  Result<common::net::PacketConnPtr> ListenPacket(const context::ContextPtr& ctx, std::string_view address) const;

 private:
  constant::TunnelPtr t_;
  std::string proxy_;
};

}  // namespace ferrox::listener::handler
